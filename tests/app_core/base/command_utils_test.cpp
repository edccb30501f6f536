/*
 * Checks four helpers: where tool programs are looked up, which sidecars stand beside an
 * executable, the relay reset sent over loopback, and the wrapper that turns a thrown job into an
 * error. The folder tests build a temporary tree step by step and ask again after each change. The
 * relay tests run the reset against a one-client listener whose task gathers the bytes until the
 * connection ends, then compare them through a future. Tests using that listener share port 8787,
 * so they can't run at the same time.
 */
#include "app_core/command_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include "support/foreign_listener.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace app_core::command_utils;
using namespace std::chrono_literals;

namespace {

using test_support::TempDir;

TEST(ToolFolders, PathsAreComputedWhetherOrNotTheyExist) {
  TempDir tmp;
  // Neither folder exists yet, so the checks below also show that computing a path creates nothing
  // on disk.
  auto data = tmp.path() / "missing" / "co.velmora.desktop";
  EXPECT_EQ(libs_dir(data), data / "libs");
  EXPECT_EQ(deno_exe_path(data), data / "libs" / "deno");
  EXPECT_EQ(ytdlp_exe_path(data), data / "libs" / "yt-dlp");
  EXPECT_FALSE(fs::exists(data));

  auto missing = require_ytdlp_exe(data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Video downloader not installed. Please click 'Install yt-dlp' to download.");
  EXPECT_EQ(missing.error().size(), 74u);

  fs::create_directories(data / "libs");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // lookup. It gets no execute permission, and the lookup accepts it all the same.
  std::ofstream(data / "libs" / "yt-dlp") << "#!/bin/sh\n";
  auto found = require_ytdlp_exe(data);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, data / "libs" / "yt-dlp");

  // A dangling link is no entry; a folder of that name counts.
  fs::remove(data / "libs" / "yt-dlp");
  fs::create_symlink(data / "nowhere", data / "libs" / "yt-dlp");
  EXPECT_FALSE(require_ytdlp_exe(data));
  fs::remove(data / "libs" / "yt-dlp");
  fs::create_directory(data / "libs" / "yt-dlp");
  EXPECT_TRUE(require_ytdlp_exe(data));
}

TEST(ToolFolders, SidecarOnlyWhenBesideTheExecutable) {
  TempDir tmp;
  // This file is never created: only its parent folder matters to the lookup.
  auto exe = tmp.path() / "velmora";
  EXPECT_FALSE(sidecar_exe_beside(exe, "ffprobe"));
  std::ofstream(tmp.path() / "ffprobe") << "";
  auto found = sidecar_exe_beside(exe, "ffprobe");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tmp.path() / "ffprobe");
  EXPECT_FALSE(sidecar_exe_beside(exe, "ffmpeg"));
  EXPECT_FALSE(sidecar_exe_beside("velmora", "ffprobe"));  // no folder
  // The test binary's own folder holds no ffprobe.
  EXPECT_FALSE(sidecar_exe_beside_current_exe("ffprobe"));
}

// A listener on 127.0.0.1:8787 that records what one client sends.
class RelayListener {
 public:
  explicit RelayListener(bool answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The tests bind the same port one after another; without address reuse, a connection
    // lingering from the previous test could make bind fail.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8787);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening starts before the constructor returns, so a client can connect at once and wait in
    // the queue until the task accepts it.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    // Without a bound port no task starts and the future stays empty, so bound() must be checked
    // before received().
    if (!bound_) return;
    received_ = std::async(std::launch::async, [this, answer] {
      int client = ::accept(fd_, nullptr, nullptr);
      std::string data;
      char buf[256];
      // A client that stays silent for five seconds makes recv fail, which ends the loop with
      // whatever has arrived.
      timeval tv{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      bool answered = false;
      for (;;) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;  // the client closed
        data.append(buf, static_cast<size_t>(n));
        // The request may arrive in several pieces, so the whole text so far is tested, not the
        // last piece. The body is 14 bytes long.
        if (answer && !answered && data.size() >= 14 && data.ends_with(R"({"clear":true})")) {
          const char reply[] = "HTTP/1.0 200 OK\r\n\r\n";
          ::send(client, reply, sizeof reply - 1, 0);
          answered = true;
        }
      }
      ::close(client);
      return data;
    });
  }
  ~RelayListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Blocks until the task ends, and can be called only once, because get() empties the future.
  std::string received() { return received_.get(); }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::future<std::string> received_;
};

TEST(RelayReset, SendsExactBytesAndCloses) {
  RelayListener listener(/*answer=*/true);
  ASSERT_TRUE(listener.bound()) << "port 8787 is busy";
  EXPECT_TRUE(reset_agent_relay_config());
  EXPECT_EQ(listener.received(),
            "POST /relay-config HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 14\r\n\r\n{\"clear\":true}");
}

TEST(RelayReset, SilentListenerCostsOnlyTheReadTimeout) {
  RelayListener listener(/*answer=*/false);
  ASSERT_TRUE(listener.bound()) << "port 8787 is busy";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reset_agent_relay_config());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 250ms);
  // The listener holds a silent connection for five seconds, so a shorter run shows that the
  // reset's own limit ended the wait.
  EXPECT_LT(elapsed, 5s);
  EXPECT_NE(listener.received().find("{\"clear\":true}"), std::string::npos);
}

TEST(RelayReset, NothingListeningReturnsAtOnce) {
  // A refused connection ends the reset without waiting out its time limit.
  app_core::command_utils::RelayResetOptions options;
  // Set far above the 60 s bound below: a reset that waited out its limit would take 120 s and
  // fail the check.
  options.timeout = 120s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reset_agent_relay_config(options));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Another local user listening where the agent would: the reset is not
// sent to them. (On a port the system chose: 8787 may be taken here.)
TEST(RelayReset, AListenerOfAnotherUserGetsNothing) {
  test_support::ForeignListener nobody(AF_INET, 0, "HTTP/1.0 200 OK\r\n\r\n");
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  app_core::command_utils::RelayResetOptions options;
  options.port = nobody.port();
  EXPECT_FALSE(reset_agent_relay_config(options));
  EXPECT_EQ(nobody.stop(), "");
}

}  // namespace

// A job that throws is answered in the async runtime's words, with its own
// number; one that answers is answered unchanged.
TEST(GuardedJobs, AThrowIsReportedAsAPanicOfTheNumberedTask) {
  using app_core::command_utils::run_guarded;
  auto ok = run_guarded<int>("Job failed: ", [] { return runtime::Result<int>(7); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto err = run_guarded<int>("Job failed: ", [] { return runtime::Result<int>(runtime::Err("its own words")); });
  EXPECT_EQ(err.error(), "its own words");

  // The return type is spelled out because a body that only throws would be deduced as void.
  auto thrown = run_guarded<int>("OCR task failed: ", []() -> runtime::Result<int> {
    throw std::runtime_error("bad \"thing\"");
  });
  ASSERT_FALSE(thrown);
  const std::string text = thrown.error();
  const std::string head = "OCR task failed: task ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  std::size_t digits = 0;
  while (head.size() + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[head.size() + digits])))
    ++digits;
  EXPECT_GT(digits, 0u) << text;
  // With task number 12 the text is "OCR task failed: task 12 panicked ...": two digits are
  // skipped and the rest must match exactly, with the quotes inside the message escaped.
  EXPECT_EQ(text.substr(head.size() + digits), R"( panicked with message "bad \"thing\"")");

  // An int carries no message text, so the answer must end right after "panicked".
  auto opaque = run_guarded<int>("", []() -> runtime::Result<int> { throw 3; });
  ASSERT_FALSE(opaque);
  EXPECT_EQ(opaque.error().substr(opaque.error().size() - std::string(" panicked").size()), " panicked") << opaque.error();
}
