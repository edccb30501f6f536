// The tooling commands end to end: the interface's JSON in, through the
// application's invoke handler and command table on the headless shell, the
// JSON reply out. Debian's yt-dlp lists an RSS feed and looks up a media file
// served on 127.0.0.1; a stand-in yt-dlp plays the sites' failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>

#include "app_core/lib/dispatch.h"
#include "app_core/managed_states.h"
#include "fixture.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/foreign_listener.h"
#include "support/log_capture.h"
#include "support/http_server.h"
#include "support/static_http_server.h"

using namespace ytdlp_test;
using Json = nlohmann::ordered_json;

namespace {

bool make_media(const fs::path& out) {
  auto run = platform::run_captured({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", "testsrc=size=64x48:rate=5:duration=1", "-f", "lavfi", "-i",
                                     "sine=duration=1", "-shortest", "-c:v", "libx264", "-c:a", "aac", out.string()},
                                    platform::SpawnOptions{}, std::chrono::seconds(60));
  return run && run->status.success();
}

class ToolingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELMORA_YT_DLP_PROXIES");
    ::setenv("VELMORA_YT_DLP_BACKOFF_UNIT_MS", "10", 1);
    // The installers' sources lead nowhere: no test reaches the internet.
    for (const char* name : {"VELMORA_DOWNLOAD_CDN_URL", "VELMORA_DOWNLOAD_MIRROR_URL", "VELMORA_GITHUB_DOWNLOAD_URL",
                             "VELMORA_YT_DLP_CHECKSUM_URL", "VELMORA_DENO_CHECKSUM_URL"})
      ::setenv(name, "http://127.0.0.1:9", 1);
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(dir_ / "root"));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    data_ = *headless_->app().path().app_data_dir();
  }
  void TearDown() override {
    headless_.reset();
    ::unsetenv("VELMORA_YT_DLP_BACKOFF_UNIT_MS");
    EXPECT_TRUE(eventually([] { return child_pids().empty(); }));
  }

  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(headless_->app(), command, std::move(args), std::chrono::seconds(120));
  }
  static std::string error_of(const Json& reply) { return reply.value("error", std::string("(no error)")); }

  TempDir dir_;
  fs::path data_;
  std::optional<shell::HeadlessApp> headless_;
};

}  // namespace

TEST_F(ToolingCommands, RealYtdlpListsAFeedAndLooksUpAMediaFile) {
  ASSERT_TRUE(make_media(dir_ / "v.mp4"));
  test_support::StaticHttpServer server;
  const std::string base = server.base();
  const std::string feed = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed</title><link>" + base +
                           "/</link>"
                           "<item><title>One</title><link>" + base + "/v.mp4</link><enclosure url=\"" + base +
                           "/v.mp4\" type=\"video/mp4\" length=\"1\"/></item>"
                           "<item><title>Two</title><link>" + base + "/w.mp4</link><enclosure url=\"" + base +
                           "/w.mp4\" type=\"video/mp4\" length=\"1\"/></item></channel></rss>";
  server.serve("/feed.xml", feed, "application/rss+xml");
  server.serve_file("/v.mp4", dir_ / "v.mp4", "video/mp4");
  server.start();

  EXPECT_EQ(call("check_ytdlp_installed").dump(), R"({"ok":false})");
  EXPECT_EQ(call("ytdlp_list_playlist_videos", {{"url", base + "/feed.xml"}, {"useCookies", false}}).dump(),
            R"({"error":"Video downloader not installed. Please click 'Install yt-dlp' to download."})");
  install_real_ytdlp(data_);
  EXPECT_EQ(call("check_ytdlp_installed").dump(), R"({"ok":true})");

  auto listed = call("ytdlp_list_playlist_videos", {{"url", base + "/feed.xml"}, {"useCookies", false}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"]["success"], true);
  ASSERT_EQ(listed["ok"]["videos"].size(), 2u);
  EXPECT_EQ(listed["ok"]["videos"][0]["url"], base + "/v.mp4");
  EXPECT_EQ(listed["ok"]["videos"][1]["title"], "Two");
  EXPECT_EQ(listed["ok"]["error"], nullptr);

  auto limited = call("ytdlp_list_playlist_videos",
                      {{"url", base + "/feed.xml"}, {"useCookies", false}, {"platform", nullptr}, {"limit", 1}});
  ASSERT_TRUE(limited.contains("ok")) << limited.dump();
  EXPECT_EQ(limited["ok"]["videos"].size(), 1u);

  auto playback = call("ytdlp_get_playback_url", {{"url", base + "/v.mp4"}, {"quality", "480p"}});
  ASSERT_TRUE(playback.contains("ok")) << playback.dump();
  EXPECT_EQ(playback["ok"]["title"], "v");
  EXPECT_EQ(playback["ok"]["best_url"], base + "/v.mp4");
  EXPECT_FALSE(playback["ok"]["formats"].empty());
}

TEST_F(ToolingCommands, BadInputIsRefusedBeforeAnythingRuns) {
  StandIn s(data_, dir_ / "state", "echo '{}'");
  struct Case {
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {"ytdlp_list_playlist_videos", {{"url", "-o/tmp/x"}, {"useCookies", false}}},
      {"ytdlp_list_playlist_videos", {{"url", "https://example.com/a b"}, {"useCookies", false}}},
      {"ytdlp_list_playlist_videos", {{"url", "https://example.com/a\n--exec x"}, {"useCookies", false}}},
      {"ytdlp_list_playlist_videos", {{"url", "file:///etc/passwd"}, {"useCookies", false}}},
      {"ytdlp_list_playlist_videos", {{"url", "https://youtube.com/x"}, {"useCookies", true}, {"platform", "../x"}}},
      {"ytdlp_list_playlist_videos", {{"url", "https://example.com"}, {"useCookies", "yes"}}},
      {"ytdlp_list_playlist_videos", {{"url", "https://example.com"}, {"useCookies", false}, {"limit", -1}}},
      {"ytdlp_list_playlist_videos", {{"url", "https://example.com"}, {"useCookies", false}, {"limit", 1.5}}},
      {"ytdlp_get_playback_url", {{"url", "--version"}}},
      {"ytdlp_get_playback_url", {{"url", 42}}},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    EXPECT_TRUE(reply.contains("error")) << c.args.dump() << " -> " << reply.dump();
  }
  EXPECT_EQ(s.runs(), 0);
}

TEST_F(ToolingCommands, PlaylistFailuresResolveWithTheReasonAndCookieUse) {
  StandIn s(data_, dir_ / "state",
            "echo 'not json at all'\necho '{\"id\": \"x\"'\n"
            "echo 'ERROR: [youtube] abc: Sign in to confirm your age' >&2; exit 1");
  write_file(data_ / "cookies" / "youtube.txt", "# Netscape HTTP Cookie File\n");
  auto reply = call("ytdlp_list_playlist_videos", {{"url", "https://www.youtube.com/playlist?list=PL1"},
                                                   {"useCookies", true},
                                                   {"platform", "youtube"},
                                                   {"limit", 25}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"].dump(),
            R"({"success":false,"videos":[],"error":"ERROR: [youtube] abc: Sign in to confirm your age","needs_auth":true,"used_cookies":true})");
  EXPECT_EQ(s.runs(), 1);  // a sign-in failure is not retried
  const std::vector<std::string> expected_head = {
      "--flat-playlist", "--dump-json", "--skip-download", "--no-warnings", "--retries", "3", "--extractor-retries",
      "3", "--socket-timeout", "30", "--lazy-playlist", "--playlist-end", "25", "--cookies"};
  auto args = s.args(1);
  ASSERT_EQ(args.size(), expected_head.size() + 3);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + expected_head.size()), expected_head);
  // The saved file goes as a private copy, gone once the run is over.
  const fs::path copy = args[expected_head.size()];
  EXPECT_NE(copy, data_ / "cookies" / "youtube.txt");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "https://www.youtube.com/playlist?list=PL1");

  // Entries written before a failure are kept, under the failure: a list
  // yt-dlp did not end is no success.
  StandIn partial(data_, dir_ / "state2",
                  "echo '{\"url\": \"https://e/1\", \"id\": 7}'\necho '{\"webpage_url\": \"https://e/2\"}'\nexit 1");
  auto ok = call("ytdlp_list_playlist_videos", {{"url", "https://example.com/list"}, {"useCookies", false}});
  EXPECT_EQ(ok["ok"]["success"], false);
  EXPECT_EQ(ok["ok"]["videos"].size(), 2u);
  EXPECT_EQ(ok["ok"]["videos"][1]["id"], "https://e/2");

  StandIn empty(data_, dir_ / "state3", "exit 0");
  auto none = call("ytdlp_list_playlist_videos", {{"url", "https://example.com/list"}, {"useCookies", false}});
  EXPECT_EQ(none["ok"]["error"], "yt-dlp returned no entries");
}

TEST_F(ToolingCommands, PlaybackLookupFailuresNameTheirCause) {
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"echo 'ERROR: Video unavailable' >&2; exit 1", "Failed to get video info: ERROR: Video unavailable\n"},
      {"echo 'not json'", "Failed to parse JSON: "},
      {"echo '{\"title\": 1}'; echo '{\"title\": 2}'", "Failed to parse JSON: "},
      {"echo '{\"title\": \"x\", \"formats\": [' ", "Failed to parse JSON: "},
      {"exit 0", "Failed to parse JSON: "},
  };
  // Deno present: the YouTube link gets the JS runtime ahead of everything.
  write_file(data_ / "libs" / "deno", "#!/bin/sh\necho deno 1\n");
  fs::permissions(data_ / "libs" / "deno", fs::perms::owner_all);
  int n = 0;
  for (const auto& c : cases) {
    StandIn s(data_, dir_ / ("state" + std::to_string(++n)), c.body);
    auto reply = call("ytdlp_get_playback_url", {{"url", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"}});
    EXPECT_EQ(error_of(reply).rfind(c.error_prefix, 0), 0u) << reply.dump();
    auto args = s.args(1);
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "--js-runtimes");
    EXPECT_EQ(args[1], "deno:" + (data_ / "libs" / "deno").string());
    EXPECT_EQ(args[args.size() - 2], "--");
  }
}

TEST_F(ToolingCommands, PlaybackCookiesFromTheUserAreOnlyEverRead) {
  StandIn s(data_, dir_ / "state",
            "prev=''; for a in \"$@\"; do if [ \"$prev\" = --cookies ]; then echo rewritten > \"$a\"; "
            "echo \"$a\" > \"$dir/cookie-path\"; fi; prev=$a; done\n"
            "echo '{\"title\": \"t\", \"url\": \"https://cdn/x\"}'");
  const fs::path mine = dir_ / "my cookies.txt";
  write_file(mine, "# mine\n");
  auto reply = call("ytdlp_get_playback_url", {{"url", "https://example.com/v"}, {"cookiesFile", mine.string()}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(read_file(mine), "# mine\n");  // yt-dlp rewrote a private copy
  const fs::path used = read_file(dir_ / "state" / "cookie-path").substr(0, read_file(dir_ / "state" / "cookie-path").size() - 1);
  EXPECT_NE(used, mine);
  EXPECT_FALSE(fs::exists(used));  // and the copy is gone

  // A FIFO or a folder where a cookie file should be is refused without hanging.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(call("ytdlp_get_playback_url", {{"url", "https://example.com/v"}, {"cookiesFile", (dir_ / "fifo").string()}})
                  .contains("error"));
  EXPECT_TRUE(call("ytdlp_get_playback_url", {{"url", "https://example.com/v"}, {"cookiesFile", dir_.path().string()}})
                  .contains("error"));
}

TEST_F(ToolingCommands, StateUpdateAndCancel) {
  EXPECT_EQ(call("get_ytdlp_state").dump(),
            R"({"ok":{"installed":false,"savedPlatforms":[],"validatedPlatforms":{}}})");
  write_file(data_ / "cookies" / "youtube.txt", ".youtube.com\tTRUE\t/\tTRUE\t0\tSID\tx\n");
  write_file(data_ / "cookies" / "douyin.txt", "  \n");
  write_file(data_ / "cookies" / "notes.json", "{}");  // names no platform
  auto state = call("get_ytdlp_state");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  auto saved = state["ok"]["savedPlatforms"].get<std::vector<std::string>>();
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"douyin", "youtube"}));
  EXPECT_EQ(state["ok"]["validatedPlatforms"].dump(), R"({"douyin":false,"youtube":true})");

  EXPECT_EQ(call("update_ytdlp").dump(),
            R"({"error":"Video downloader not installed. Please click 'Install yt-dlp' to download."})");
  StandIn s(data_, dir_ / "state", "echo 'yt-dlp is up to date (2099.01.01)'");
  EXPECT_EQ(call("update_ytdlp").dump(), R"({"ok":"yt-dlp is up to date (2099.01.01)\n"})");
  EXPECT_EQ(s.args(1), (std::vector<std::string>{"-U"}));
  EXPECT_EQ(call("get_ytdlp_state")["ok"]["installed"], true);

  EXPECT_EQ(call("ytdlp_cancel_download", {{"url", "https://example.com/nothing"}}).dump(), R"({"ok":null})");
}

// An update is answered only by a program that still runs afterwards: a -U
// that ends well over a program it left cut (a full disk) is no update, and
// the fresh download is tried in its place.
TEST_F(ToolingCommands, AnUpdateThatLeavesAProgramThatDoesNotRunIsNoUpdate) {
  StandIn s(data_, dir_ / "state", "[ \"$1\" = -U ] && : > \"$0\"; echo 'Updated yt-dlp to 2099.01.01'");
  const Json answer = call("update_ytdlp");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  const std::string error = answer["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Update failed: -U: ", 0), 0u) << error;
  EXPECT_NE(error.find("the updated program does not run"), std::string::npos) << error;
  EXPECT_NE(error.find("re-download: "), std::string::npos) << error;
}

// A yt-dlp that cannot be started is answered with the system's reason
// alone, and nothing is downloaded in its place.
TEST_F(ToolingCommands, UpdateOfAYtdlpThatCannotStartGivesTheSystemsReason) {
  const fs::path program = data_ / "libs" / "yt-dlp";
  const struct {
    const char* what;
    const char* content;
    fs::perms perms;
    const char* error;
  } cases[] = {
      {"not executable", "#!/bin/sh\necho updated\n", fs::perms::owner_read | fs::perms::owner_write,
       "Failed to update video downloader: Permission denied"},
      {"its interpreter is missing", "#!/nonexistent/sh\n", fs::perms::owner_all,
       "Failed to update video downloader: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(program, c.content);
    fs::permissions(program, c.perms);
    EXPECT_EQ(call("update_ytdlp").dump(), Json({{"error", c.error}}).dump());
    EXPECT_EQ(read_file(program), c.content);
  }
}

TEST_F(ToolingCommands, MediaDownloadRowsReadTheirArguments) {
  StandIn s(data_, dir_ / "state",
            "echo '{\"title\": \"T\", \"duration\": 212, \"thumbnail\": null}'");
  write_file(data_ / "libs" / "deno", "#!/bin/sh\necho deno 1\n");
  fs::permissions(data_ / "libs" / "deno", fs::perms::owner_all);
  EXPECT_EQ(call("ytdlp_get_video_info", {{"url", "https://example.com/v"}, {"cookiesFile", nullptr}}).dump(),
            R"({"ok":{"title":"T","duration":212.0,"thumbnail":null,"description":null}})");
  struct Case {
    std::string command;
    Json args;
  };
  const Case refused[] = {
      {"ytdlp_download_video", {{"options", {{"url", "-x"}, {"audio_only", false}}}}},
      {"ytdlp_download_video", {{"options", {{"url", "https://e/v"}, {"audio_only", false}, {"output_path", "../x"}}}}},
      {"ytdlp_download_video", {{"options", {{"url", "https://e/v"}}}}},  // audio_only is required
      {"ytdlp_batch_download", {{"urls", "https://e/v"}}},
      {"ytdlp_batch_download", {{"urls", Json::array()}, {"concurrency", -1}}},
      {"ytdlp_download_audio", {{"url", "https://e/v"}, {"forceRedownload", "yes"}}},
      {"ytdlp_download_with_cookies", {{"url", "https://e/v"}}},
      {"ytdlp_get_video_info", {{"url", "file:///etc/passwd"}}},
  };
  for (const auto& c : refused) {
    auto reply = call(c.command, c.args);
    EXPECT_TRUE(reply.contains("error")) << c.command << " " << c.args.dump() << " -> " << reply.dump();
  }
  EXPECT_EQ(s.runs(), 1);
}

TEST_F(ToolingCommands, SubtitleRowReadsItsArguments) {
  StandIn s(data_, dir_ / "state", "echo 'WARNING: nothing listed'");
  write_file(data_ / "libs" / "deno", "#!/bin/sh\necho deno 1\n");
  fs::permissions(data_ / "libs" / "deno", fs::perms::owner_all);
  EXPECT_EQ(call("ytdlp_download_subtitles", {{"url", "https://example.com/v"}, {"language", nullptr}}).dump(),
            R"({"ok":{"success":false,"subtitles":null,"language":null,"file_path":null,"error":"该视频没有可用的字幕"}})");
  EXPECT_TRUE(call("ytdlp_download_subtitles", {{"url", "https://example.com/v"}, {"language", 3}}).contains("error"));
  EXPECT_TRUE(call("ytdlp_download_subtitles", {{"url", "--write-subs"}}).contains("error"));
  EXPECT_EQ(s.runs(), 1);
}

TEST_F(ToolingCommands, FourPlaybackDownloadsAndACancelAtOnce) {
  ASSERT_TRUE(make_media(dir_ / "v.mp4"));
  write_file(data_ / "libs" / "deno", "#!/bin/sh\necho deno 1\n");
  fs::permissions(data_ / "libs" / "deno", fs::perms::owner_all);
  const fs::path state = dir_ / "state";
  fs::create_directories(state);
  // Each download holds its yt-dlp for a second, then writes a copy above
  // the cache's mark; the "slow" one waits until it is ended.
  write_script(data_ / "libs" / "yt-dlp",
               "case \" $* \" in *' --help '*) exit 2;; esac\n"
               "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; last=\"$a\"; done\n"
               "case \"$last\" in *slow*) echo $$ > '" + state.string() + "/slow.pid'; exec sleep 60;; esac\n"
               "sleep 1\ncp '" + (dir_ / "v.mp4").string() + "' \"$out\"\nhead -c 1200000 /dev/zero >> \"$out\"\n");
  const std::vector<std::string> links = {"https://www.bilibili.com/video/BVfour00001",
                                          "https://www.bilibili.com/video/BVfour00002",
                                          "https://www.bilibili.com/video/BVfour00003",
                                          "https://www.bilibili.com/video/BVslow00004"};
  auto invoke = [this](const std::string& command, Json args) {
    return headless_->app().invoke(shell::InvokeMessage::from_wire(command, std::move(args)));
  };
  std::vector<decltype(invoke("", Json::object()))> pending;
  for (const auto& link : links) pending.push_back(invoke("ytdlp_download_for_playback", {{"url", link}}));

  // While all four wait for yt-dlp, other commands still answer: the cancel
  // among them.
  ASSERT_TRUE(eventually([&] { return fs::exists(state / "slow.pid"); }));
  const pid_t slow = pid_in(state / "slow.pid");
  auto size = invoke("ytdlp_get_playback_cache_size", Json::object()).wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(size && *size);
  auto cancel = invoke("ytdlp_cancel_download", {{"url", links[3]}}).wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(cancel && *cancel);
  EXPECT_TRUE(eventually([&] { return !alive(slow); }));

  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i]);
    auto reply = pending[i].wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    if (i == 3) {
      ASSERT_FALSE(*reply);
      EXPECT_EQ(reply->error(), "Download cancelled by user");
      EXPECT_FALSE(call("ytdlp_check_playback_cache", {{"url", links[i]}})["ok"]["exists"].get<bool>());
    } else {
      ASSERT_TRUE(*reply) << reply->error();
      auto status = call("ytdlp_check_playback_cache", {{"url", links[i]}});
      EXPECT_EQ(status["ok"]["exists"], true) << status.dump();
      EXPECT_EQ(status["ok"]["path"], (**reply).value());
    }
  }
  // Bad input never reaches yt-dlp.
  EXPECT_TRUE(call("ytdlp_download_for_playback", {{"url", "--exec=touch x"}}).contains("error"));
  EXPECT_TRUE(call("ytdlp_download_for_playback", {{"url", links[0]}, {"audioOnly", "true"}}).contains("error"));
  const auto cleared = call("ytdlp_clear_playback_cache");
  EXPECT_GT(cleared["ok"].get<std::uint64_t>(), 3u * 1000000u) << cleared.dump();
  EXPECT_EQ(call("ytdlp_get_playback_cache_size").dump(), R"({"ok":0})");
}

namespace {

// The file's bytes and modification time: what a saved sign-in must keep.
struct FileState {
  std::string bytes;
  fs::file_time_type modified;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState state_of(const fs::path& p) { return {read_file(p), fs::last_write_time(p)}; }

// A site on 127.0.0.1 that answers like a real one: every answer is stamped
// with a "Last-Modified" years back and sets an HttpOnly cookie; the body is
// a real media file. Every request is logged with its headers.
class CookieSite {
 public:
  explicit CookieSite(std::string media)
      : media_(std::move(media)),
        server_([this](const test_support::HttpRequest&, test_support::HttpConnection& conn) {
          conn.respond(200, media_,
                       {{"Content-Type", "video/mp4"},
                        {"Last-Modified", "Wed, 01 Jan 2020 00:00:00 GMT"},
                        {"Set-Cookie", "visit=" + std::to_string(++visits_) + "; Path=/; HttpOnly"}});
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  // Whether any request carried `cookie` ("name=value") in its Cookie header.
  bool saw_cookie(const std::string& cookie) const {
    for (const auto& r : server_.requests())
      if (r.header("cookie").value_or("").find(cookie) != std::string::npos) return true;
    return false;
  }

 private:
  std::string media_;
  std::atomic<int> visits_{0};
  test_support::HttpServer server_;
};

}  // namespace

// Cookie text pasted without the Netscape header is saved as a file yt-dlp
// reads (and a file saved without it before still works), and no yt-dlp run
// ever writes to a saved sign-in: playback copies,
// sound for transcription and downloads with a cookie file all leave it byte
// for byte as it was, modification time included.
TEST_F(ToolingCommands, SavedSignInsWorkWithYtdlpAndStayTheUsers) {
  ASSERT_TRUE(make_media(dir_ / "v.mp4"));
  CookieSite site(read_file(dir_ / "v.mp4"));
  install_real_ytdlp(data_);
  write_file(data_ / "libs" / "deno", "#!/bin/sh\necho deno 1\n");
  fs::permissions(data_ / "libs" / "deno", fs::perms::owner_all);

  // Pasted without the header: a site of its own (its lines are all kept)
  // and Bilibili's (only its own lines are kept).
  auto local = call("save_website_cookies",
                    {{"platform", "localsite"}, {"cookies", "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tpasted-session\n"}});
  ASSERT_TRUE(local.contains("ok")) << local.dump();
  ASSERT_TRUE(call("save_website_cookies",
                   {{"platform", "bilibili"},
                    {"cookies", "#HttpOnly_.bilibili.com\tTRUE\t/\tFALSE\t0\tSESSDATA\tkept\n"}})
                  .contains("ok"));
  const fs::path local_file = local["ok"].get<std::string>();
  const fs::path bilibili_file = data_ / "cookies" / "bilibili.txt";
  // An hour back, so that a rewrite would show in the time as well.
  for (const auto& f : {local_file, bilibili_file})
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const FileState local_before = state_of(local_file), bilibili_before = state_of(bilibili_file);

  // A download with the saved file the interface asked for: yt-dlp reads
  // the pasted cookie and sends it.
  auto path = call("get_cookies_file_path", {{"platform", "localsite"}});
  ASSERT_EQ(path["ok"], local_file.string());
  auto with_cookies = call("ytdlp_download_with_cookies", {{"url", site.url("/clip.mp4")},
                                                           {"outputPath", (dir_ / "out" / "clip.mp4").string()},
                                                           {"cookiesFile", path["ok"]},
                                                           {"quality", nullptr}});
  ASSERT_TRUE(with_cookies.contains("ok")) << with_cookies.dump();
  EXPECT_TRUE(site.saw_cookie("sid=pasted-session"));
  EXPECT_TRUE(state_of(local_file) == local_before) << read_file(local_file);

  // A file saved before saves added the header (or written by hand): the
  // copy yt-dlp gets has it, the file stays as it is.
  const fs::path old_file = data_ / "cookies" / "oldsite.txt";
  write_file(old_file, "127.0.0.1\tFALSE\t/\tFALSE\t0\told\tfrom-before\n");
  const FileState old_before = state_of(old_file);
  auto with_old = call("ytdlp_download_with_cookies", {{"url", site.url("/old.mp4")},
                                                       {"outputPath", (dir_ / "out" / "old.mp4").string()},
                                                       {"cookiesFile", old_file.string()},
                                                       {"quality", nullptr}});
  ASSERT_TRUE(with_old.contains("ok")) << with_old.dump();
  EXPECT_TRUE(site.saw_cookie("old=from-before"));
  EXPECT_TRUE(state_of(old_file) == old_before) << read_file(old_file);

  // A link the helpers read as Bilibili's: its saved file goes with the
  // playback copy and with the sound for transcription.
  const std::string link = site.url("/bilibili.com/BVkeep00001/clip.mp4");
  auto playback = call("ytdlp_download_for_playback", {{"url", link}});
  ASSERT_TRUE(playback.contains("ok")) << playback.dump();
  EXPECT_TRUE(state_of(bilibili_file) == bilibili_before) << read_file(bilibili_file);
  auto sound = call("ytdlp_download_audio", {{"url", link}, {"forceRedownload", true}});
  ASSERT_EQ(sound["ok"]["success"], true) << sound.dump();
  EXPECT_TRUE(state_of(bilibili_file) == bilibili_before) << read_file(bilibili_file);

  // The saved files are still the only entries of the folder, and listed.
  auto listed = call("list_saved_cookies")["ok"].get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"bilibili", "localsite", "oldsite"}));
}

// Links with each form of secret (a password, query values whose key names
// a secret, a fragment, a signed query) through every command that takes a
// link: yt-dlp echoes the link on both streams, fails once and then
// succeeds, and not one secret value is anywhere in the log.
TEST_F(ToolingCommands, NoSecretOfALinkReachesTheLog) {
  const std::string secrets[] = {"Pw0rd", "SEKRET1", "SEKRET2", "SEKRET3", "SEKRET4", "SEKRET5", "SEKRET6", "SEKRET7"};
  const std::string links[] = {
      "http://alice:Pw0rd@127.0.0.1:9/talk.html?access_key=SEKRET1&sub_token=SEKRET2&SESSDATA=SEKRET3",
      "http://127.0.0.1:9/watch?v=dQw4w9WgXcQ#access_token=SEKRET4",
      "http://127.0.0.1:9/v.m3u8?expire=SEKRET5&itag=18&sig=SEKRET6",
      "https://www.youtube.com/watch?v=dQw4w9WgXcQ&x-api-key=SEKRET7",
  };
  // The first run of each command fails, the next ones succeed with the
  // file and the JSON a download would give; both echo the link.
  StandIn s(data_, dir_ / "state",
            "link=''; out=''; prev=''\n"
            "for a in \"$@\"; do case \"$a\" in http*) link=\"$a\";; esac;"
            " [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
            "echo \"[generic] Extracting URL: $link\" >&2\n"
            "echo \"[debug] Command-line config: $*\" >&2\n"
            "if [ $(( n % 2 )) -eq 1 ]; then echo \"ERROR: [generic] Unable to download webpage: HTTP Error 404: "
            "Not Found (caused by <HTTPError 404: 'Not Found'>); please report this issue on $link\" >&2; exit 1; fi\n"
            "echo \"{\\\"title\\\": \\\"T\\\", \\\"webpage_url\\\": \\\"$link\\\", \\\"duration\\\": 1}\"\n"
            "echo \"[download] Destination: $link\"\n"
            "exit 0");
  write_file(data_ / "libs" / "deno", "#!/bin/sh\necho deno 1\n");
  fs::permissions(data_ / "libs" / "deno", fs::perms::owner_all);
  headless_->app().manage(std::make_shared<app_core::ProxyUrlMap>());
  test_support::LogCapture log;
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  for (const auto& link : links) {
    const Json calls[][2] = {
        {"ytdlp_get_video_info", {{"url", link}, {"cookiesFile", nullptr}}},
        {"ytdlp_get_playback_url", {{"url", link}, {"quality", nullptr}, {"cookiesFile", nullptr}}},
        {"ytdlp_list_playlist_videos", {{"url", link}, {"useCookies", false}}},
        {"ytdlp_check_playback_cache", {{"url", link}}},
        {"ytdlp_download_for_playback", {{"url", link}}},
        {"ytdlp_batch_download", {{"urls", {link, link}}, {"outputDir", out.string()}, {"concurrency", 1}}},
        {"ytdlp_download_audio", {{"url", link}, {"forceRedownload", true}}},
        {"ytdlp_download_video", {{"options", {{"url", link}, {"audio_only", false}, {"output_path", (out / "v.mp4").string()}}}}},
        {"ytdlp_download_with_cookies", {{"url", link}, {"outputPath", (out / "c.mp4").string()}, {"cookiesFile", nullptr}, {"quality", nullptr}}},
        {"ytdlp_extract_audio_from_playback_cache", {{"url", link}}},
        {"ytdlp_download_subtitles", {{"url", link}, {"language", nullptr}}},
        {"ytdlp_cancel_download", {{"url", link}}},
        {"download_file", {{"url", link}, {"filePath", (out / "f.bin").string()}, {"headers", nullptr}}},
        {"download_m3u8_video", {{"url", link}, {"filePath", (out / "m.mp4").string()}}},
        {"download_separated_hls_video", {{"videoUrl", link}, {"audioUrl", link}, {"filePath", (out / "s.mp4").string()}}},
        {"register_proxy_url", {{"url", link}}},
    };
    for (const auto& c : calls)
      for (int twice = 0; twice < 2; ++twice) call(c[0].get<std::string>(), c[1]);
  }
  const std::string text = log.text();
  // The links are still there to read, without their secrets.
  EXPECT_NE(text.find("http://***@127.0.0.1:9/talk.html?access_key=[redacted]&sub_token=[redacted]&SESSDATA=[redacted]"),
            std::string::npos);
  EXPECT_NE(text.find("watch?v=dQw4w9WgXcQ&x-api-key=[redacted]"), std::string::npos);
  std::string leaks;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (std::any_of(std::begin(secrets), std::end(secrets),
                    [&](const std::string& secret) { return line.find(secret) != std::string::npos; }))
      leaks += line + "\n";
  EXPECT_EQ(leaks, "");
}

// yt-dlp connects on its own: a link on a loopback host where another local
// user listens is refused before yt-dlp starts, with the program's own
// client's text, and that user's listener hears nothing of it; a listener
// of the user's own is reached as before.
TEST_F(ToolingCommands, ALinkToAnotherUsersLoopbackListenerNeverReachesYtdlp) {
  test_support::ForeignListener nobody(AF_INET, 0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  StandIn s(data_, dir_ / "state", "echo '{\"title\": \"T\", \"duration\": 1, \"thumbnail\": null}'");
  write_file(data_ / "libs" / "deno", "#!/bin/sh\necho deno 1\n");
  fs::permissions(data_ / "libs" / "deno", fs::perms::owner_all);
  const std::string port = std::to_string(nobody.port());
  const std::string refusal = "the listener at 127.0.0.1:" + port + " is not this user's";
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string link = "http://" + host + ":" + port + "/watch?v=1&token=SECRET2";
    const Json calls[][2] = {
        {"ytdlp_get_video_info", {{"url", link}, {"cookiesFile", nullptr}}},
        {"ytdlp_download_video",
         {{"options", {{"url", link}, {"audio_only", false}, {"output_path", (out / "v.mp4").string()}}}}},
        {"ytdlp_list_playlist_videos", {{"url", link}, {"useCookies", false}}},
        {"ytdlp_download_subtitles", {{"url", link}, {"language", nullptr}}},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(c[0].get<std::string>() + " " + link);
      const std::string reply = call(c[0].get<std::string>(), c[1]).dump();
      EXPECT_NE(reply.find(refusal), std::string::npos) << reply.substr(0, 400);
    }
  }
  EXPECT_EQ(s.runs(), 0);
  EXPECT_EQ(nobody.stop(), "");
  test_support::HttpServer own([](const test_support::HttpRequest&, test_support::HttpConnection& c) {
    c.respond(200, "page");
  });
  EXPECT_TRUE(call("ytdlp_get_video_info", {{"url", own.url("/watch?v=2")}, {"cookiesFile", nullptr}}).contains("ok"));
  EXPECT_EQ(s.runs(), 1);
}
