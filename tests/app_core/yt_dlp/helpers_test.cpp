// The pure pieces of the yt-dlp module, as tables: link helpers, output
// classification, the retry decision, the JSON readers and the playback picks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_core/yt_dlp/classify.h"
#include "app_core/yt_dlp/download.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/json_records.h"
#include "app_core/yt_dlp/lib.h"
#include "app_core/yt_dlp/retry.h"
#include "app_core/yt_dlp/text_util.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "fixture.h"
#include "support/log_capture.h"

using namespace app_core::yt_dlp;
using nlohmann::json;
using std::nullopt;
using std::optional;
using std::string;

TEST(LinkHelpers, VideoIdOfEachShapeOfLink) {
  struct Case {
    string link;
    optional<string> id;
  };
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?si=x", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQEXTRA", "dQw4w9WgXcQ"},  // a longer run gives its first 11
      {"https://www.youtube.com/watch?v=dQw4w9WgXc&x=1", nullopt},          // only 10 id characters
      {"https://www.youtube.com/@channel/videos", nullopt},
      {"https://www.YOUTUBE.com/watch?v=dQw4w9WgXcQ", nullopt},  // capitals: not a YouTube link here
      {"https://www.bilibili.com/video/BV1xx411c7mD", "BV1xx411c7mD"},
      {"https://www.bilibili.com/video/BV1xx411c7mD?p=1", "BV1xx411c7mD"},
      {"https://www.bilibili.com/video/BV1xx411c7mD?spm=1&p=3", "BV1xx411c7mD_p3"},
      {"https://www.bilibili.com/video/BV1xx411c7mD?p=01", "BV1xx411c7mD_p01"},
      {"https://www.bilibili.com/video/av170001?p=2", "av170001_p2"},
      {"https://space.bilibili.com/12345", nullopt},
      {"https://www.bilibili.com/video/bv1xx411c7mD", nullopt},  // lower-case bv does not count
      {"https://b23.tv/BV1xx411c7mD", nullopt},                  // short links carry no id here
      {"https://example.com/video.mp4", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_video_id(c.link), c.id) << c.link;
}

TEST(LinkHelpers, PlatformTestsAndCookieFiles) {
  EXPECT_TRUE(is_youtube_url("https://WWW.YOUTUBE.COM/watch"));
  EXPECT_FALSE(is_youtube_url_exact("https://WWW.YOUTUBE.COM/watch"));
  EXPECT_TRUE(is_bilibili_url("https://B23.tv/x"));
  EXPECT_FALSE(is_bilibili_url("https://example.com"));

  ytdlp_test::TempDir dir;
  const auto cookies = dir.path() / "cookies";
  EXPECT_EQ(platform_cookie_file(cookies, "youtube"), cookies / "youtube.txt");
  // Separators and parent steps never leave the folder.
  EXPECT_EQ(platform_cookie_file(cookies, "../../etc/passwd"), cookies / "______etc_passwd.txt");
  EXPECT_EQ(platform_cookie_file(cookies, "a\\b:c"), cookies / "a_b_c.txt");

  EXPECT_EQ(existing_cookie_file_for_url(cookies, "https://youtu.be/x"), nullopt);
  ytdlp_test::write_file(cookies / "youtube.txt", "# cookies\n");
  ytdlp_test::write_file(cookies / "douyin.txt", "# cookies\n");
  EXPECT_EQ(existing_cookie_file_for_url(cookies, "https://YOUTU.BE/x"), cookies / "youtube.txt");
  EXPECT_EQ(existing_cookie_file_for_url(cookies, "https://b23.tv/x"), nullopt);  // no bilibili file
  EXPECT_EQ(existing_cookie_file_for_url(cookies, "https://www.douyin.com/video/1"), nullopt);
}

// The cookie file a yt-dlp run gets: a private copy (0600 in a 0700
// folder, gone with the run) that yt-dlp can read, whatever the saved file
// holds, in content and in size.
TEST(CookieCopies, PrivateReadableAndGoneAfterTheRun) {
  using ytdlp_test::read_file;
  using ytdlp_test::write_file;
  namespace fs = std::filesystem;
  ytdlp_test::TempDir dir;
  const string header = "# Netscape HTTP Cookie File\n";
  string big_lines;
  while (big_lines.size() < 200 * 1024) big_lines += ".example.com\tTRUE\t/\tFALSE\t0\tsid\tv\n";
  const std::pair<string, string> cases[] = {
      {header + "x\n", header + "x\n"},
      {"127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tv\n", header + "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tv\n"},
      {"", header},  // an empty saved file: an empty jar
      {header + big_lines, header + big_lines},
      {big_lines, header + big_lines},
  };
  for (const auto& [saved, copy] : cases) {
    SCOPED_TRACE(saved.substr(0, 40));
    write_file(dir / "youtube.txt", saved);
    fs::path copied;
    {
      const CookieArg arg = CookieArg::from_saved(dir / "youtube.txt");
      ASSERT_TRUE(arg.path());
      copied = *arg.path();
      EXPECT_NE(copied.parent_path(), dir.path());
      EXPECT_EQ(read_file(copied), copy);
      EXPECT_EQ(fs::status(copied).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(fs::status(copied.parent_path()).permissions(), fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(copied.parent_path()));
    EXPECT_EQ(read_file(dir / "youtube.txt"), saved);
  }
  // Nothing saved, or a folder in the saved file's place: no cookies.
  EXPECT_FALSE(CookieArg::from_saved(std::nullopt).path());
  fs::create_directories(dir / "folder.txt");
  EXPECT_FALSE(CookieArg::from_saved(dir / "folder.txt").path());
  // A file the user names: nothing there is no cookies; a FIFO is refused
  // without hanging.
  auto missing = CookieArg::from_user_path((dir / "missing.txt").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->path());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(CookieArg::from_user_path((dir / "fifo").string()));
  // Saved files that are no cookie file: no copy, and the file as it was.
  // A FIFO (its reader would wait), a link to a device that never ends, and
  // gigabytes (sparse here), which were copied whole into the temporary
  // folder.
  write_file(dir / "huge.txt", "");
  fs::resize_file(dir / "huge.txt", 2ull << 30);
  fs::create_symlink("/dev/zero", dir / "zero.txt");
  for (const char* name : {"fifo", "zero.txt", "huge.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CookieArg::copied(dir / name));
    EXPECT_FALSE(CookieArg::from_saved(dir / name).path());
  }
  EXPECT_EQ(fs::file_size(dir / "huge.txt"), 2ull << 30);
}

TEST(LinkHelpers, PercentOfAProgressLine) {
  struct Case {
    string line;
    optional<string> percent;
  };
  const Case cases[] = {
      {"[download]  42.7% of 10.00MiB at 1.00MiB/s", "42.7%"},
      {"[download] 100% of 3.2MiB", "100%"},
      {"[download]  12.5% then 50.0%", "12.5%"},
      {"[download] 12 % done", nullopt},
      {"[download] % only", nullopt},
      {"version 1.2.3.4% odd", "3.4%"},
      {"5.%", "5.%"},
  };
  for (const auto& c : cases) {
    auto got = parse_percent_progress(c.line);
    EXPECT_EQ(got ? optional<string>(string(*got)) : nullopt, c.percent) << c.line;
  }
  EXPECT_EQ(percent_value("[download]  42.7% of x"), 42.7);
}

TEST(LinkHelpers, ProxyListFromTheEnvironmentAndItsUseByAttempt) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<string> proxies;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {" , ,, ", {}},
      {" http://a:1 ,, socks5://b:2 ", {"http://a:1", "socks5://b:2"}},
      {"http://a:1,http://a:1", {"http://a:1", "http://a:1"}},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kProxiesEnv, c.value, 1);
    } else {
      ::unsetenv(kProxiesEnv);
    }
    EXPECT_EQ(ytdlp_proxies_from_env(), c.proxies) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kProxiesEnv);

  const std::vector<string> one{"p1"}, two{"p1", "p2"}, three{"p1", "p2", "p3"};
  EXPECT_EQ(proxy_for_attempt(one, 1), nullopt);
  EXPECT_EQ(proxy_for_attempt(one, 2), "p1");
  EXPECT_EQ(proxy_for_attempt(one, 3), "p1");
  EXPECT_EQ(proxy_for_attempt(two, 3), "p2");
  EXPECT_EQ(proxy_for_attempt(three, 3), "p2");
  EXPECT_EQ(proxy_for_attempt({}, 2), nullopt);

  EXPECT_EQ(mask_proxy("http://user:secret@proxy.example:8080/x"), "http://proxy.example:8080/x");
  EXPECT_EQ(mask_proxy("socks5://a@b@host:1"), "socks5://host:1");
  EXPECT_EQ(mask_proxy("host:3128"), "host:3128");
  EXPECT_EQ(mask_proxy("http://host:1/path@x"), "http://host:1/path@x");
}

TEST(LinkHelpers, OutsideTextNeverActsAsAnOption) {
  const std::pair<string, bool> cases[] = {
      {"https://example.com/v.mp4", true},
      {"HTTP://EXAMPLE.COM/v", true},
      {"-o/etc/x", false},
      {"--exec=rm", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\nb", false},
      {"https://example.com/a\tb", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"", false},
  };
  for (const auto& [link, ok] : cases) EXPECT_EQ(check_media_url(link).has_value(), ok) << link;
  EXPECT_EQ(escape_output_template("/home/u/100% done/%(title)s"), "/home/u/100%% done/%%(title)s");
}

TEST(LinkHelpers, TimeLimitsInTheirShortestWholeUnit) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, string> cases[] = {
      {milliseconds(1800000), "30m"}, {milliseconds(60000), "1m"}, {milliseconds(90000), "90s"},
      {milliseconds(1000), "1s"},     {milliseconds(700), "700ms"}, {milliseconds(0), "0s"},
  };
  for (const auto& [limit, text] : cases) EXPECT_EQ(limit_text(limit), text) << limit.count();
}

// Where yt-dlp is told FFmpeg is: the first place the tool runtime finds it,
// named in the log as the place it is; nothing for the FFmpeg on PATH.
TEST(LinkHelpers, FfmpegLocationOfEachPlace) {
  using ytdlp_test::fs::path;
  ytdlp_test::TempDir dir;
  auto tool = [&](const path& p) { ytdlp_test::write_script(p, "exit 0\n"); };
  const path exe = dir.path() / "exe", data = dir.path() / "data", on_path = dir.path() / "bin";
  struct Case {
    const char* what;
    std::vector<path> tools;
    std::optional<path> location;
    std::string line;
  };
  const Case cases[] = {
      {"sidecar", {exe / "ffmpeg", exe / "ffprobe", data / "ffmpeg" / "ffmpeg"}, exe,
       "[yt-dlp] ✅ Found sidecar ffmpeg at \"" + exe.string() + "\""},
      {"sidecar alone", {exe / "ffmpeg"}, exe, "[yt-dlp] Found sidecar ffmpeg (no ffprobe) at \"" + exe.string() + "\""},
      {"downloaded", {data / "ffmpeg" / "ffmpeg", data / "ffmpeg" / "ffprobe"}, data / "ffmpeg",
       "[yt-dlp] Found downloaded ffmpeg at \"" + (data / "ffmpeg").string() + "\""},
      {"downloaded alone", {data / "ffmpeg" / "ffmpeg"}, data / "ffmpeg",
       "[yt-dlp] Found downloaded ffmpeg (no ffprobe) at \"" + (data / "ffmpeg").string() + "\""},
      {"on PATH", {on_path / "ffmpeg"}, std::nullopt,
       "[yt-dlp] ffmpeg found in system PATH, no need to pass --ffmpeg-location"},
      {"nowhere", {}, std::nullopt, "[yt-dlp] ⚠️ ffmpeg not found anywhere!"},
  };
  test_support::ScopedEnv path_only_there("PATH", on_path.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ytdlp_test::fs::remove_all(exe);
    ytdlp_test::fs::remove_all(data);
    ytdlp_test::fs::remove_all(on_path);
    for (const auto& t : c.tools) tool(t);
    YtdlpContext ctx = ytdlp_test::test_context(data);
    ctx.tools.app_data_dir = data;
    ctx.tools.settings.exe_dir = exe;
    ctx.tools.settings.fixed_dirs.clear();
    test_support::LogCapture log;
    EXPECT_EQ(find_ffmpeg_location(ctx), c.location);
    EXPECT_NE(log.text().find("INFO app_core::yt_dlp::download] " + c.line + "\n"), std::string::npos) << log.text();
  }
}

TEST(Classification, LinesAndWholeErrorOutputs) {
  struct Case {
    string text;
    ErrorClass whole;
  };
  const Case cases[] = {
      {"prefix Sign in to confirm you're not a bot", ErrorClass::AuthOrFatal},
      {"ERROR: 需要登录", ErrorClass::AuthOrFatal},
      {"  ERROR 充电专属", ErrorClass::AuthOrFatal},
      {"ERROR:Sign in please", ErrorClass::AuthOrFatal},
      {"ERROR: sign in please", ErrorClass::Other},
      {"WARNING: Sign in", ErrorClass::Other},
      {"ERROR: HTTP Error 403: Forbidden", ErrorClass::Transient},
      {"ERROR: HTTP Error 401: Unauthorized", ErrorClass::AuthOrFatal},
      {"ERROR: HTTP Error 429: Too Many Requests", ErrorClass::AuthOrFatal},
      {"WARNING: Sign in\nERROR: Unable to download webpage: timed out", ErrorClass::Transient},
      {"Read timed out\nToo Many Requests", ErrorClass::AuthOrFatal},
      {"Timed Out", ErrorClass::Other},
      {"x\r\nERROR: Sign in\r\n", ErrorClass::AuthOrFatal},
      {"", ErrorClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ytdlp_error(c.text), c.whole) << c.text;

  EXPECT_EQ(classify_ytdlp_line("members-only content"), ErrorClass::AuthOrFatal);
  EXPECT_EQ(classify_ytdlp_line("ConnectionResetError"), ErrorClass::Transient);
  EXPECT_EQ(classify_ytdlp_line("[download] 5%"), nullopt);
  EXPECT_EQ(classify_ytdlp_line(""), nullopt);

  EXPECT_FALSE(is_login_limited_line("[debug] Requested format is not available"));
  EXPECT_TRUE(is_login_limited_line(" [debug] Requested format is not available"));
  EXPECT_TRUE(is_login_limited_line("[info] Requested format is not available"));
  EXPECT_TRUE(is_login_limited_line("137 mp4 3840x2160 4K"));
  EXPECT_TRUE(is_login_limited_line("members-only"));
  EXPECT_FALSE(is_login_limited_line(""));
}

TEST(Classification, HttpStatusIsMatchedAsAStatusNotAsAnyNumber) {
  EXPECT_TRUE(mentions_http_status("ERROR: HTTP Error 429: Too Many Requests", 429));
  EXPECT_TRUE(mentions_http_status("got HTTP 429 from server", 429));
  EXPECT_TRUE(mentions_http_status("status: 429", 429));
  EXPECT_FALSE(mentions_http_status("[download] 14290 bytes", 429));
  EXPECT_FALSE(mentions_http_status("video id 4291 of 429x", 429));
  EXPECT_FALSE(mentions_http_status("at 1.429 MiB/s", 429));
}

TEST(RetryDecisionRule, EachOutcomeAndAttempt) {
  using K = RetryDecision::Kind;
  struct Case {
    AttemptOutcome outcome;
    std::uint32_t attempt;
    RetryDecision decision;
  };
  const Case cases[] = {
      {{false, false, false, ErrorClass::Transient}, 1, RetryDecision::retry(2)},
      {{false, false, false, ErrorClass::Transient}, 2, RetryDecision::retry(4)},
      {{false, false, false, ErrorClass::Transient}, 3, RetryDecision::give_up()},
      {{false, false, false, ErrorClass::AuthOrFatal}, 1, RetryDecision::give_up()},
      {{false, false, false, ErrorClass::Other}, 1, RetryDecision::give_up()},
      {{true, true, true, ErrorClass::Transient}, 1, RetryDecision::done()},
      {{false, true, true, ErrorClass::Transient}, 1, RetryDecision::cancelled()},
      {{false, true, false, ErrorClass::Transient}, 1, RetryDecision::auth_required()},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_retry(c.outcome, c.attempt), c.decision) << to_string(c.decision);
  EXPECT_EQ(to_string(RetryDecision::retry(4)), "Retry { backoff_secs: 4 }");
  EXPECT_EQ(to_string(RetryDecision::retry(4)).size(), 25u);
  EXPECT_EQ(to_string(RetryDecision{K::AuthRequired, 0}), "AuthRequired");
  EXPECT_EQ(to_string(RetryDecision::give_up()), "GiveUp");
}

TEST(JsonReaders, PlaylistEntries) {
  struct Case {
    const char* entry;
    const char* expected;  // the record's JSON, or "none"
  };
  const Case cases[] = {
      {R"({"url":null,"webpage_url":"https://w/1"})",
       R"({"id":"https://w/1","url":"https://w/1","title":"","thumbnail":null,"duration":null,"uploader":null,"uploader_url":null,"upload_date":null,"view_count":null,"live_status":null})"},
      {R"({"id":"a","title":"t"})", "none"},
      {R"({"url":"","webpage_url":"https://w"})",
       R"({"id":"","url":"","title":"","thumbnail":null,"duration":null,"uploader":null,"uploader_url":null,"upload_date":null,"view_count":null,"live_status":null})"},
      {R"({"url":"u","id":42,"title":7,"duration":63,"view_count":0})",
       R"({"id":"42","url":"u","title":"","thumbnail":null,"duration":63.0,"uploader":null,"uploader_url":null,"upload_date":null,"view_count":0,"live_status":null})"},
      {R"({"url":"u","id":-7,"duration":"63","view_count":-1})",
       R"({"id":"-7","url":"u","title":"","thumbnail":null,"duration":null,"uploader":null,"uploader_url":null,"upload_date":null,"view_count":null,"live_status":null})"},
      {R"({"url":"u","id":18446744073709551615,"view_count":12.0,"uploader":"x","live_status":"is_live"})",
       R"({"id":"18446744073709551615","url":"u","title":"","thumbnail":null,"duration":null,"uploader":"x","uploader_url":null,"upload_date":null,"view_count":null,"live_status":"is_live"})"},
      {R"({"url":"u","id":4.5})",
       R"({"id":"u","url":"u","title":"","thumbnail":null,"duration":null,"uploader":null,"uploader_url":null,"upload_date":null,"view_count":null,"live_status":null})"},
      {R"(["url","u"])", "none"},
  };
  for (const auto& c : cases) {
    auto v = parse_playlist_entry(json::parse(c.entry));
    EXPECT_EQ(v ? records::to_json(*v) : string("none"), c.expected) << c.entry;
  }
}

TEST(JsonReaders, Formats) {
  struct Case {
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"url":"u","filesize":null,"filesize_approx":1000})",
       R"({"url":"u","format_id":"","ext":"","width":null,"height":null,"vcodec":null,"acodec":null,"filesize":1000,"tbr":null})"},
      {R"({"url":"u","filesize":5,"filesize_approx":7})",
       R"({"url":"u","format_id":"","ext":"","width":null,"height":null,"vcodec":null,"acodec":null,"filesize":5,"tbr":null})"},
      {R"({"url":"u","filesize":5.5,"filesize_approx":7,"vcodec":"none"})",
       R"({"url":"u","format_id":"","ext":"","width":null,"height":null,"vcodec":"none","acodec":null,"filesize":7,"tbr":null})"},
      {R"({"url":"u","filesize_approx":7.5,"width":1920.0,"height":4294967297})",
       R"({"url":"u","format_id":"","ext":"","width":null,"height":1,"vcodec":null,"acodec":null,"filesize":null,"tbr":null})"},
      {R"({"url":"u","width":2147483648,"tbr":100,"format_id":"137","ext":"mp4"})",
       R"({"url":"u","format_id":"137","ext":"mp4","width":-2147483648,"height":null,"vcodec":null,"acodec":null,"filesize":null,"tbr":100.0})"},
      {R"({"format_id":"1","ext":"mp4","width":1,"height":1,"vcodec":"a","acodec":"b"})", "none"},
  };
  for (const auto& c : cases) {
    auto f = parse_video_format(json::parse(c.format));
    EXPECT_EQ(f ? records::to_json(*f) : string("none"), c.expected) << c.format;
  }
}

TEST(PlaybackPicks, LimitRankAndTies) {
  EXPECT_EQ(quality_height_limit("480p"), 480);
  EXPECT_EQ(quality_height_limit("720P"), 1080);
  EXPECT_EQ(quality_height_limit(nullopt), 1080);
  VideoFormat f;
  f.height = 1080;
  f.tbr = 2500.7;
  EXPECT_EQ(format_rank(f), 1082500);
  EXPECT_EQ(format_rank(VideoFormat{}), 0);

  const json doc = json::parse(R"({
    "title": "",
    "duration": 12,
    "url": "https://top",
    "formats": [
      {"url": "v360", "vcodec": "avc1", "acodec": "none", "height": 360},
      {"url": "v480", "vcodec": "avc1", "acodec": "none", "height": 480},
      {"url": "v720", "vcodec": "avc1", "acodec": "none", "height": 720, "tbr": 9000},
      {"url": "v1440", "vcodec": "vp9", "acodec": "none", "height": 1440},
      {"vcodec": "avc1", "height": 100},
      {"url": "a1", "vcodec": "none", "acodec": "opus", "tbr": 130.5},
      {"url": "a2", "acodec": "mp4a"},
      {"url": "a3", "vcodec": "none", "acodec": "opus", "tbr": 130.5},
      {"url": "both", "vcodec": "avc1", "acodec": "mp4a", "height": 360}
    ]})");
  auto at480 = playback_info_from_document(doc, 480);
  EXPECT_EQ(at480.video_url, "v480");
  EXPECT_EQ(at480.audio_url, "a3");  // equal bitrates: the later wins
  EXPECT_EQ(at480.best_url, "both");
  EXPECT_EQ(at480.formats.size(), 8u);  // the element without "url" is left out; nothing is filtered
  EXPECT_EQ(at480.title, "");
  EXPECT_EQ(at480.duration, 12.0);
  auto at1080 = playback_info_from_document(doc, 1080);
  EXPECT_EQ(at1080.video_url, "v720");  // 1440 is above the limit

  // No codecs anywhere: the top-level url is the best, the rest null.
  auto bare = playback_info_from_document(json::parse(R"({"url":"https://direct","formats":[{"url":"x"}]})"), 1080);
  EXPECT_EQ(bare.video_url, nullopt);
  EXPECT_EQ(bare.audio_url, nullopt);
  EXPECT_EQ(bare.best_url, "https://direct");
  auto array = playback_info_from_document(json::parse("[1,2]"), 1080);
  EXPECT_EQ(records::to_json(array),
            R"({"title":"Unknown","duration":null,"thumbnail":null,"video_url":null,"audio_url":null,"best_url":null,"formats":[]})");
}
