// The retry runner, the cancel registry and the process-tree kill against a
// stand-in yt-dlp that plays the site's part: transient and fatal failures,
// proxies, hangs, grandchildren, floods of output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <future>

#include "app_core/yt_dlp/command.h"
#include "app_core/yt_dlp/process_kill.h"
#include "app_core/yt_dlp/runner.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "fixture.h"
#include "support/http_server.h"
#include "support/other_user.h"
#include "support/small_tmpfs.h"

using namespace app_core::yt_dlp;
using namespace ytdlp_test;
using namespace std::chrono_literals;

namespace {

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kProxiesEnv); }
  void TearDown() override {
    ::unsetenv(kProxiesEnv);
    EXPECT_TRUE(eventually([] { return child_pids().empty(); }));
  }
  YtdlpContext ctx() { return test_context(dir_ / "data"); }
  StandIn standin(const std::string& body) { return StandIn(dir_ / "data", dir_ / "state", body); }

  CommandBuilder builder(const std::string& url) {
    return [this, url] {
      YtdlpCommand cmd = build_ytdlp_command(context_, dir_ / "data" / "libs" / "yt-dlp", url);
      cmd.arg("--dump-json");
      cmd.link(url);
      return cmd;
    };
  }

  TempDir dir_;
  YtdlpContext context_ = test_context(dir_ / "data");
};

}  // namespace

TEST_F(Runner, AttemptsPausesAndProxiesFollowTheErrorClass) {
  struct Case {
    std::string name;
    std::string body;          // the stand-in's part; $n is the attempt
    const char* proxies;       // nullptr: unset
    int runs;
    int exit_code;
    std::vector<std::string> read;  // per run: the proxy yt-dlp reads ("" for none)
  };
  const std::string transient = "echo 'ERROR: Unable to download webpage: <urlopen error timed out>' >&2; exit 1";
  const Case cases[] = {
      {"success at once", "echo '{}'; exit 0", "http://p1", 1, 0, {""}},
      {"three transient failures, one proxy", transient, "http://user:pw@p1:8080", 3, 1,
       {"", "http://user:pw@p1:8080", "http://user:pw@p1:8080"}},
      {"two proxies serve the two retries", transient, "p1, p2, p3", 3, 1,
       {"", "p1", "p2"}},
      {"no proxies configured", transient, nullptr, 3, 1, {"", "", ""}},
      {"fatal failure stops at once", "echo 'ERROR: Private video. Sign in' >&2; exit 1", "p1", 1, 1, {""}},
      {"other failure stops at once", "echo 'ERROR: Unsupported URL' >&2; exit 1", "p1", 1, 1, {""}},
      {"transient then success",
       "if [ $n = 1 ]; then echo 'ConnectionResetError' >&2; exit 1; fi; echo ok; exit 0", "p1", 2, 0,
       {"", "p1"}},
      {"exit 0 with a fatal-looking stderr is done", "echo 'Sign in to confirm' >&2; exit 0", nullptr, 1, 0, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "state");
    if (c.proxies) {
      ::setenv(kProxiesEnv, c.proxies, 1);
    } else {
      ::unsetenv(kProxiesEnv);
    }
    auto s = standin(c.body);
    RunOptions options;
    options.label = "Test";
    auto out = run_ytdlp_with_retry(context_, options, builder("https://example.com/v"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(s.runs(), c.runs);
    EXPECT_EQ(out->attempts, static_cast<unsigned>(c.runs));
    EXPECT_EQ(out->status.code, c.exit_code);
    for (int run = 1; run <= c.runs; ++run) {
      auto args = s.args(run);
      ASSERT_GE(args.size(), 3u);
      // The link always stands last, behind "--"; a proxy's file goes
      // before them, and the proxy is in the file, never an argument.
      EXPECT_EQ(args[args.size() - 2], "--");
      EXPECT_EQ(args.back(), "https://example.com/v");
      std::vector<std::string> options(args.begin() + 1, args.end() - 2);
      const std::string& proxy = c.read[run - 1];
      if (proxy.empty()) {
        EXPECT_EQ(options, std::vector<std::string>{}) << "run " << run;
        EXPECT_EQ(s.config(run), "") << "run " << run;
      } else {
        ASSERT_EQ(options.size(), 2u) << "run " << run;
        EXPECT_EQ(options[0], "--config-locations");
        EXPECT_EQ(s.config(run), "--proxy '" + proxy + "'\n") << "run " << run;
        EXPECT_FALSE(std::filesystem::exists(options[1])) << "removed after the run";
      }
      for (const auto& arg : args) EXPECT_EQ(arg.find("pw@"), std::string::npos) << arg;
    }
  }
}

// Debian's yt-dlp reads the proxy and a signed link from private files:
// the first attempt (no proxy) finds nothing listening, the second goes
// through the proxy on 127.0.0.1 with the proxy's user name and password,
// for the link with its token, none of which a command line showed.
TEST_F(Runner, RealYtdlpReadsTheProxyAndASignedLinkFromPrivateFiles) {
  test_support::HttpServer proxy([](const test_support::HttpRequest&, test_support::HttpConnection& c) {
    c.respond(200, "<html><head><title>x</title></head><body>nothing</body></html>", {{"Content-Type", "text/html"}});
  });
  install_real_ytdlp(dir_ / "data");
  const std::string via = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
  ::setenv(kProxiesEnv, via.c_str(), 1);
  const std::string link =
      "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/v?X-Amz-Signature=LINKSECRET&e=1";
  RunOptions options;
  options.label = "Test";
  auto out = run_ytdlp_with_retry(context_, options, [&] {
    YtdlpCommand cmd = build_ytdlp_command(context_, dir_ / "data" / "libs" / "yt-dlp", link);
    cmd.arg("--dump-json");
    cmd.link(link);
    return cmd;
  });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->attempts, 2u) << out->stderr_text;
  const auto asked = proxy.requests();
  ASSERT_FALSE(asked.empty()) << out->stderr_text;
  EXPECT_EQ(asked.front().target, link);
  EXPECT_EQ(asked.front().header("proxy-authorization"), "Basic dXNlcjpwdw==");  // user:pw
}

TEST_F(Runner, ALinkThatLooksLikeAnOptionStaysALink) {
  auto s = standin("echo ok");
  RunOptions options;
  options.label = "Test";
  auto out = run_ytdlp_with_retry(context_, options, builder("--exec=touch /tmp/pwned"));
  ASSERT_TRUE(out);
  auto args = s.args(1);
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "--exec=touch /tmp/pwned");
}

// A link that carries a secret (a signed address, a token) is never an
// argument: yt-dlp reads it from a private batch file, gone after the run.
// A link with a line break stays an argument (a batch file would read two).
TEST_F(Runner, ASignedLinkGoesThroughAPrivateBatchFile) {
  auto s = standin("for a in \"$@\"; do [ \"$prev\" = --batch-file ] && cat \"$a\" > \"$dir/batch.$n\" && "
                   "stat -L -c %a \"$a\" \"$(dirname \"$a\")\" >> \"$dir/batch.$n\"; prev=\"$a\"; done; echo ok");
  RunOptions options;
  options.label = "Test";
  const std::string signed_link = "https://cdn.example/v.mp4?X-Amz-Signature=SECRET&X-Amz-Expires=60";
  ASSERT_TRUE(run_ytdlp_with_retry(context_, options, builder(signed_link)));
  auto args = s.args(1);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--batch-file");
  for (const auto& arg : args) EXPECT_EQ(arg.find("SECRET"), std::string::npos) << arg;
  EXPECT_EQ(read_file(dir_ / "state" / "batch.1"), signed_link + "\n600\n700\n");
  EXPECT_FALSE(std::filesystem::exists(args.back()));

  // A user name and password in the link are a secret too.
  const std::string with_password = "https://user:SECRET@cdn.example/v.mp4";
  ASSERT_TRUE(run_ytdlp_with_retry(context_, options, builder(with_password)));
  args = s.args(2);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--batch-file");
  for (const auto& arg : args) EXPECT_EQ(arg.find("SECRET"), std::string::npos) << arg;
  EXPECT_EQ(read_file(dir_ / "state" / "batch.2"), with_password + "\n600\n700\n");

  const std::string broken = "https://cdn.example/v.mp4?token=T\nhttps://other.example/";
  ASSERT_TRUE(run_ytdlp_with_retry(context_, options, builder(broken)));
  args = s.args(3);  // one argument per line: the link's two lines last
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[args.size() - 3], "--");

  // Where no private file can be written (the temporary folder is full to
  // the last byte), the signed link is not given at all: yt-dlp then fails
  // for want of a link.
  test_support::SmallTmpfs full(dir_ / "full", 1 << 20);
  if (!full.mounted()) GTEST_SKIP() << full.refusal();
  ASSERT_TRUE(full.fill_from_another_process());
  std::optional<runtime::Result<YtdlpOutput>> unwritable;
  {
    test_support::ScopedEnv tmpdir("TMPDIR", full.path().string());
    unwritable.emplace(run_ytdlp_with_retry(context_, options, builder(signed_link)));
  }
  ASSERT_TRUE(*unwritable);
  args = s.args(4);
  for (const auto& arg : args) EXPECT_EQ(arg.find("SECRET"), std::string::npos) << arg;
  EXPECT_EQ(std::count(args.begin(), args.end(), "--batch-file") + std::count(args.begin(), args.end(), "--"), 0);
}

TEST_F(Runner, AProgramThatCannotStartIsAnErrorWithoutRetries) {
  RunOptions options;
  options.label = "Test";
  auto out = run_ytdlp_with_retry(context_, options, builder("https://example.com/v"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().rfind("Failed to execute yt-dlp: ", 0), 0u) << out.error();
}

TEST_F(Runner, AHangingRunIsKilledWithItsGrandchildrenAtTheLimit) {
  auto s = standin("sleep 300 & echo $! > \"$dir/grandchild\"; echo $$ > \"$dir/self\"; sleep 300");
  context_.settings.query_limit = 300ms;
  RunOptions options;
  options.label = "Test";
  const auto start = std::chrono::steady_clock::now();
  auto out = run_ytdlp_with_retry(context_, options, builder("https://example.com/v"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(s.runs(), 1);  // a time-out is not a transient failure
  const pid_t grandchild = pid_in(dir_ / "state" / "grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST_F(Runner, AGrandchildLeftBehindByAFinishedRunDoesNotOutliveIt) {
  auto s = standin("sleep 300 & echo $! > \"$dir/grandchild\"; echo '{}'; exit 0");
  RunOptions options;
  options.label = "Test";
  const auto start = std::chrono::steady_clock::now();
  auto out = run_ytdlp_with_retry(context_, options, builder("https://example.com/v"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, "{}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t grandchild = pid_in(dir_ / "state" / "grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST_F(Runner, TenMegabytesOfErrorOutputAreReadToTheEnd) {
  auto s = standin("head -c 10485760 /dev/zero | tr '\\0' x >&2; echo done; exit 1");
  RunOptions options;
  options.label = "Test";
  auto out = run_ytdlp_with_retry(context_, options, builder("https://example.com/v"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stderr_text.size(), 10485760u);
  EXPECT_EQ(out->stdout_text, "done\n");
  EXPECT_EQ(s.runs(), 1);
}

TEST_F(Runner, CancelEndsTheTreeAndTheAttemptsAndLeavesNoProcess) {
  auto s = standin(
      "sleep 300 & echo $! > \"$dir/grandchild\"; echo 'ERROR: timed out' >&2; touch \"$dir/started\"; sleep 300");
  const std::string url = "https://example.com/cancel-me";
  auto session = DownloadSession::begin(url);
  EXPECT_EQ(active_download_count(url), 1u);
  RunOptions options;
  options.label = "Test";
  options.session = session;
  auto pending = std::async(std::launch::async, [&] { return run_ytdlp_with_retry(context_, options, builder(url)); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "state" / "started"); }));
  const pid_t grandchild = pid_in(dir_ / "state" / "grandchild");

  const auto cancel_at = std::chrono::steady_clock::now();
  ytdlp_cancel_download("https://example.com/cancel-me/");  // another text: nothing happens
  EXPECT_FALSE(session->cancel_requested());
  ytdlp_cancel_download(url);
  auto out = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_at, 5s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(s.runs(), 1);  // the transient-looking output does not bring a retry
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
  session.reset();
  options.session.reset();  // the last holder: the download is over
  EXPECT_EQ(active_download_count(url), 0u);
}

TEST_F(Runner, ACancelWithoutARunningDownloadLeavesNoMark) {
  const std::string url = "https://example.com/later";
  ytdlp_cancel_download(url);  // nothing runs: no mark is kept
  auto s = standin("echo ok");
  auto session = DownloadSession::begin(url);
  RunOptions options;
  options.label = "Test";
  options.session = session;
  auto out = run_ytdlp_with_retry(context_, options, builder(url));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->cancelled);
  EXPECT_TRUE(out->success());
}

TEST_F(Runner, ACancelDuringThePauseStopsBeforeTheNextAttempt) {
  context_.settings.backoff_unit = 2s;  // a pause of 4 s after the first attempt
  auto s = standin("echo 'ConnectionResetError' >&2; exit 1");
  const std::string url = "https://example.com/paused";
  auto session = DownloadSession::begin(url);
  RunOptions options;
  options.label = "Test";
  options.session = session;
  auto pending = std::async(std::launch::async, [&] { return run_ytdlp_with_retry(context_, options, builder(url)); });
  ASSERT_TRUE(eventually([&] { return s.runs() == 1; }));
  std::this_thread::sleep_for(100ms);
  ytdlp_cancel_download(url);
  auto out = pending.get();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(s.runs(), 1);
}

TEST(UrlLocks, SameLinkTakesTurnsAndTheTableEmpties) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto held = lock_url("test", "https://example.com/one");
      const int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(5ms);
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(url_lock_entries("test"), 0u);
  {
    auto a = lock_url("test", "https://example.com/a");
    auto b = lock_url("test", "https://example.com/b");  // another link does not wait
    EXPECT_EQ(url_lock_entries("test"), 2u);
  }
  EXPECT_EQ(url_lock_entries("test"), 0u);
}

TEST(CompleteDownloads, SizeAndPartMarker) {
  TempDir dir;
  const auto file = dir / "a.mp3";
  EXPECT_FALSE(is_complete_download(file));
  write_file(file, std::string(100000, 'x'));
  EXPECT_FALSE(is_complete_download(file));
  write_file(file, std::string(100001, 'x'));
  EXPECT_TRUE(is_complete_download(file));
  write_file(dir / "a.mp3.part", "");
  EXPECT_FALSE(is_complete_download(file));
}

// yt-dlp starts the Deno it is named without the check our own start
// makes: one another local user could change is never named.
TEST_F(Runner, ADenoAnotherUserCouldChangeIsNeverNamed) {
  const fs::path libs = dir_ / "data" / "libs";
  const fs::path deno = libs / "deno";
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool named;
  } cases[] = {
      {"the user's own", [] {}, true},
      {"in a folder every user may write", [&] { fs::permissions(libs, fs::perms::all); }, false},
      {"a program of another user's",
       [&] { ASSERT_EQ(::chown(deno.c_str(), test_support::kOtherUid, test_support::kOtherUid), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(libs);
    write_file(deno, "#!/bin/sh\necho deno 1\n");
    fs::permissions(libs, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(deno, fs::perms::owner_all);
    c.plant();
    const auto args = build_ytdlp_command(context_, libs / "yt-dlp", "https://www.youtube.com/watch?v=dQw4w9WgXcQ").args;
    EXPECT_EQ(std::find(args.begin(), args.end(), "deno:" + deno.string()) != args.end(), c.named);
  }
}
