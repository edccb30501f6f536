// Held work never starves the dispatch. Thousands of downloads against a host
// that stalls after its headers, and hundreds of yt-dlp runs that wait, are
// in flight at once; a short command still answers, a cancel reaches a
// download still waiting for its turn, and once the host and the program are
// released every held command completes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr int kDownloads = 2000;
constexpr int kYtdlpRuns = 200;

struct Held {
  std::string what;
  runtime::OneShot<shell::InvokeReply> reply;
};

}  // namespace

TEST(HeldWork, ShortCommandsAnswerWhileDownloadsAndYtdlpRunsAreHeld) {
  test_support::TempDir t("velmora-held");
  // No installer source leads anywhere: no test reaches the internet.
  for (const char* name : {"VELMORA_DOWNLOAD_CDN_URL", "VELMORA_DOWNLOAD_MIRROR_URL", "VELMORA_GITHUB_DOWNLOAD_URL",
                           "VELMORA_YT_DLP_CHECKSUM_URL", "VELMORA_DENO_CHECKSUM_URL"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("VELMORA_YT_DLP_PROXIES");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(t / "home"));
  const shell::App& app = headless.app();
  app.set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));

  // A host that sends its headers and the first bytes of every body, then
  // stalls until released; the byte-range probe is answered at once.
  const std::string body(4096, 'v');
  std::atomic<bool> released{false};
  std::atomic<int> stalled{0};
  test_support::HttpServer server([&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
    const test_support::HeaderList headers = {{"Content-Type", "video/mp4"},
                                              {"Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT"},
                                              {"Set-Cookie", "session=abc; Path=/; HttpOnly"}};
    if (req.method != "GET" || req.header("range")) {
      conn.respond(200, body, headers);
      return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    if (!conn.write(head + "\r\n" + body.substr(0, 16))) return;
    ++stalled;
    while (!released.load() && conn.wait(std::chrono::milliseconds(20))) {
    }
    --stalled;
    conn.write(std::string_view(body).substr(16));
  });

  // A yt-dlp that answers its version at once and holds every lookup until
  // the release file appears.
  const fs::path release = t / "release-ytdlp";
  const fs::path ytdlp = *app.path().app_data_dir() / "libs" / "yt-dlp";
  test_support::write_file(ytdlp, "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --dump-json ]; then\n"
                                  "    while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
                                  "    echo '{\"title\":\"held\"}'; exit 0\n  fi\ndone\necho 2025.01.01\n");
  fs::permissions(ytdlp, fs::perms::owner_all);

  std::vector<Held> held;
  held.reserve(kDownloads + kYtdlpRuns);
  for (int i = 0; i < kDownloads; ++i) {
    const std::string name = "d" + std::to_string(i) + ".mp4";
    held.push_back({"download " + name,
                    app.invoke(shell::InvokeMessage::from_wire(
                        "download_file", {{"url", server.url("/" + name)}, {"filePath", (t / name).string()}}))});
  }
  for (int i = 0; i < kYtdlpRuns; ++i) {
    held.push_back({"video info " + std::to_string(i),
                    app.invoke(shell::InvokeMessage::from_wire(
                        "ytdlp_get_video_info", {{"url", server.url("/watch?v=" + std::to_string(i))}}))});
  }
  ASSERT_TRUE(test_support::eventually([&] { return stalled.load() > 0; }));

  // Short commands answer while all that is held.
  for (const char* command : {"get_cache_folder_path", "get_download_folder_path", "local_history_dir"}) {
    const Json reply = test_support::call_command(app, command, Json::object(), std::chrono::seconds(30));
    EXPECT_TRUE(reply.contains("ok")) << command << " -> " << reply.dump();
  }
  // A yt-dlp download still waiting for its turn is cancelled at once, and
  // answers as one cancelled while it ran.
  const std::string link = server.url("/watch?v=cancel-me");
  auto queued = app.invoke(shell::InvokeMessage::from_wire("ytdlp_download_audio", {{"url", link}}));
  EXPECT_TRUE(test_support::call_command(app, "ytdlp_cancel_download", {{"url", link}}, std::chrono::seconds(30))
                  .contains("ok"));
  EXPECT_EQ(test_support::reply_json(queued, std::chrono::seconds(30)).dump(),
            R"({"ok":{"success":false,"file_path":null,"duration":null,"file_size":null,"error":"下载已取消"}})");
  EXPECT_FALSE(released.load());

  // Released: every held command completes.
  released = true;
  test_support::write_file(release, "");
  int downloaded = 0;
  for (auto& h : held) {
    const Json reply = test_support::reply_json(h.reply, std::chrono::seconds(120));
    ASSERT_NE(reply.dump(), R"({"error":"no reply"})") << h.what;
    EXPECT_TRUE(reply.contains("ok")) << h.what << " -> " << reply.dump();
    if (h.what.starts_with("download")) ++downloaded;
  }
  EXPECT_EQ(downloaded, kDownloads);
  EXPECT_EQ(test_support::read_file(t / "d1999.mp4"), body);
}

// A transcription waiting behind held tool runs is answered by a cancel at
// once, without waiting for its turn.
TEST(HeldWork, CancelAnswersATranscriptionStillWaitingForItsTurn) {
  test_support::TempDir t("velmora-held-tools");
  // An FFprobe that holds every run until the release file appears.
  const fs::path release = t / "release-ffprobe";
  test_support::write_file(t / "tools" / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version 6'\n");
  test_support::write_file(t / "tools" / "ffprobe", "#!/bin/sh\nwhile [ ! -e '" + release.string() +
                                                        "' ]; do sleep 0.05; done\necho 1.5\n");
  for (const char* tool : {"ffmpeg", "ffprobe"}) fs::permissions(t / "tools" / tool, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", (t / "tools" / "ffmpeg").c_str(), 1);
  const fs::path media = t / "talk.wav";
  test_support::write_file(media, "RIFF");

  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(t / "home"));
  const shell::App& app = headless.app();
  app.set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));

  // More held probes than the tool lane runs at once.
  std::vector<Held> held;
  for (int i = 0; i < 48; ++i)
    held.push_back({"duration " + std::to_string(i),
                    app.invoke(shell::InvokeMessage::from_wire("get_media_duration", {{"filePath", media.string()}}))});
  auto queued = app.invoke(shell::InvokeMessage::from_wire("stt_transcribe", {{"filePath", media.string()}}));
  EXPECT_TRUE(test_support::call_command(app, "stt_cancel", Json::object(), std::chrono::seconds(30)).contains("ok"));
  EXPECT_EQ(test_support::reply_json(queued, std::chrono::seconds(30)).dump(), R"({"error":"Transcription cancelled"})");

  test_support::write_file(release, "");
  for (auto& h : held)
    EXPECT_EQ(test_support::reply_json(h.reply, std::chrono::seconds(60)).dump(), R"({"ok":1.5})") << h.what;
  ::unsetenv("VELM_FFMPEG_PATH");
}
