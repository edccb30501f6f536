// `velm summarize` with a video-site link when no window answers: which
// links may reach yt-dlp at all, how yt-dlp's output is read, Debian's
// yt-dlp extracting <track> subtitles from a page on 127.0.0.1, and the real
// executable with a stand-in yt-dlp (a script that records its arguments)
// for links shaped like the video sites, which cannot be reached here.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app_core/cli_mode/link_road.h"
#include "app_core/cli_mode/local_extract.h"
#include "support/eventually.h"
#include "support/foreign_listener.h"
#include "support/generated_media.h"
#include "support/http_server.h"
#include "support/service_standin.h"
#include "support/static_http_server.h"
#include "support/temp_dir.h"
#include "support/track_subtitle_page.h"
#include "support/velm_runner.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace app_core::cli_mode;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

TEST(LinkRoad, OnlyVideoSiteLinksTakeTheYtdlpRoad) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.youtube.com/watch?v=abcdefghijk", true},
      {"  https://YOUTU.BE/abcdefghijk  ", true},
      {"https://m.bilibili.com/video/BV1xx411c7mD", true},
      {"http://b23.tv/abc", true},
      {"https://user@www.youtube.com:443/watch?v=abcdefghijk", true},
      {"https://www.youtube.com/watch?v=abcdefghijk&list=PL0123", true},
      {"https://youtube.com.example/x", false},
      {"https://youtube.com.evil.example/x", false},
      {"https://notyoutube.com/x", false},
      {"https://example.com/?next=youtube.com/x", false},
      {" --config-locations=/tmp/evil #youtube.com/x", false},
      {" --exec=touch /tmp/owned #youtube.com/x", false},
      {"youtube.com/watch?v=abcdefghijk", false},
      {"ftp://youtube.com/x", false},
      {"https://www.youtube.com/watch?v=a b", false},
      {"https://www.youtube.com/\xff\xfe", false},
      {"https://www.youtube.com/watch\n--exec=x", false},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(is_video_site_link(link), expected) << link;
}

TEST(LinkRoad, YtdlpOutputIsReadByItsErrorLines) {
  struct Case {
    const char* output;
    bool needs_auth;
    const char* summary;
  };
  const Case cases[] = {
      {"[youtube] x: Downloading\n\nERROR: [youtube] x: Sign in to confirm you\u2019re not a bot\r\n", true,
       "ERROR: [youtube] x: Sign in to confirm you\u2019re not a bot"},
      {"ERROR: first\nout\n\nERROR: Private video. SIGN IN if you have access\n", true,
       "ERROR: Private video. SIGN IN if you have access"},
      {"\nERROR: [youtube] x: the design in this video failed\n", false, "ERROR: [youtube] x: the design in this video failed"},
      {"\nERROR: [BiliBili] x: 需要登录\n", true, "ERROR: [BiliBili] x: 需要登录"},
      {"[info] sign in later, members-only chat\n\n", false, "local extraction failed"},
      {"\nerror: This video is members-only content\n", true, "error: This video is members-only content"},
      {"\nERROR: [youtube] x: designing interfaces\n", false, "ERROR: [youtube] x: designing interfaces"},
      {"\nfatal error: nope\nwarning only\n", false, "fatal error: nope"},
      {"\nRuntimeError: nope\n", false, "local extraction failed"},
      {"\nErrors were found\n", false, "local extraction failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(needs_auth_error(c.output), c.needs_auth);
    EXPECT_EQ(ytdlp_error_summary(c.output), c.summary);
  }
}

// Debian's yt-dlp against a page with <track> subtitles on 127.0.0.1: the
// English track is read (its name sorts first), and the run's folder is
// gone afterwards, so nothing of it can be read by a later run.
TEST(LinkRoad, RealYtdlpExtractsTrackSubtitlesIntoAPrivateFolder) {
  test_support::StaticHttpServer server;
  test_support::serve_track_subtitle_page(server);
  server.start();

  test_support::TempDir dir;
  LocalTools tools{dir.path() / "data", dir.path() / "subs", dir.path() / "audio", std::chrono::seconds(120)};
  write_file(tools.app_data_dir / "libs" / "yt-dlp", "#!/bin/sh\nexec /usr/bin/yt-dlp \"$@\"\n", fs::perms::owner_all);
  auto ytdlp = local_ytdlp_path(tools.app_data_dir);
  ASSERT_TRUE(ytdlp);
  // A file an earlier run left in the extraction folder is never read.
  write_file(tools.subtitle_root / "old.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nstale\n");

  auto got = extract_subtitles_local(tools, *ytdlp, server.url("/page.html"));
  ASSERT_TRUE(std::holds_alternative<LocalSubtitles>(got)) << std::get<LocalExtractError>(got).message;
  const auto& entries = std::get<LocalSubtitles>(got);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "Hello there");
  EXPECT_EQ(entries[1].start, 1.0);
  EXPECT_EQ(entries[1].duration, 1.5);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tools.subtitle_root)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"old.en.srt"});
}

// Debian's yt-dlp fetching a real clip from a page on 127.0.0.1: the audio
// job writes an MP3 of the clip's length into its own folder.
TEST(LinkRoad, RealYtdlpExtractsTheAudioOfAClip) {
  test_support::TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-f", "lavfi",
                                        "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-c:a", "aac",
                                        "-shortest", clip.string()}));
  test_support::StaticHttpServer server;
  server.serve("/page.html",
               "<!DOCTYPE html><html><head><title>Clip</title></head><body>"
               "<video controls src=\"/clip.mp4\"></video></body></html>",
               "text/html");
  server.serve_file("/clip.mp4", clip, "video/mp4");
  server.start();

  LocalTools tools{dir.path() / "data", dir.path() / "subs", dir.path() / "audio", std::chrono::seconds(120)};
  write_file(tools.app_data_dir / "libs" / "yt-dlp", "#!/bin/sh\nexec /usr/bin/yt-dlp \"$@\"\n", fs::perms::owner_all);
  auto got = extract_audio_local(tools, *local_ytdlp_path(tools.app_data_dir), server.url("/page.html"));
  ASSERT_TRUE(std::holds_alternative<LocalAudio>(got)) << std::get<LocalExtractError>(got).message;
  const auto& audio = std::get<LocalAudio>(got);
  EXPECT_EQ(audio.path.parent_path(), audio.run_folder);
  EXPECT_EQ(audio.run_folder.parent_path(), tools.audio_root);
  EXPECT_FALSE(audio.preview);
  auto streams = test_support::stream_types(audio.path.string());
  EXPECT_EQ(streams, std::vector<std::string>{"audio"});
  EXPECT_NEAR(test_support::media_duration(audio.path.string()).value_or(0), 3.0, 0.3);
  remove_run_folder(audio);
  EXPECT_TRUE(fs::is_empty(tools.audio_root));
}

// Debian's yt-dlp through the real executable: the short link goes (by a
// proxy on 127.0.0.1, as the sites cannot be reached here) to a redirect
// that sets a cookie, and on to another site that sets its own. yt-dlp
// writes its whole jar back into the file it is given; the saved cookie
// file stays byte for byte as it was, and the private copy is gone.
TEST(LinkRoad, RealYtdlpLeavesTheSavedCookieFileAsItWas) {
  test_support::HttpServer proxy([](const test_support::HttpRequest& req, test_support::HttpConnection& c) {
    if (req.target.find("b23.tv") != std::string::npos) {
      c.respond(302, "", {{"Location", "http://elsewhere.test/landing"}, {"Set-Cookie", "short=1; Domain=b23.tv; Path=/"}});
    } else {
      c.respond(200, "<html><head><title>x</title></head><body>nothing</body></html>",
                {{"Content-Type", "text/html"}, {"Set-Cookie", "tracker=OTHERSITE; Domain=elsewhere.test; Max-Age=9999"}});
    }
  });
  test_support::VelmRunner velm(VELMORA_EXE);
  write_file(velm.app_data_dir() / "libs" / "yt-dlp", "#!/bin/sh\nexec /usr/bin/yt-dlp \"$@\"\n", fs::perms::owner_all);
  const std::string saved = "# Netscape HTTP Cookie File\n.bilibili.com\tTRUE\t/\tFALSE\t0\tSESSDATA\tmine\n";
  const fs::path file = velm.app_data_dir() / "cookies" / "bilibili.txt";
  write_file(file, saved);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto r = velm.run({"summarize", "http://b23.tv/abcdef"},
                    {{"http_proxy", via}, {"https_proxy", via}, {"no_proxy", "127.0.0.1"}, {"VELM_API_URL", "http://127.0.0.1:1/api"},
                     {"VELM_API_TOKEN", "tok"}});
  // yt-dlp reached the other site, with the cookie it set there.
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty()) << r.err;
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& q) {
    return q.header("cookie").value_or("").find("tracker=OTHERSITE") != std::string::npos;
  })) << r.err;
  EXPECT_EQ(read_file(file), saved);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  for (const auto& e : fs::directory_iterator(velm.tmp()))
    EXPECT_FALSE(e.path().filename().string().starts_with("velmora-cookies-")) << "the private copy is removed";
}

// ---- the real executable with a stand-in yt-dlp ----

// Records each run's arguments ("--END--" after each run) and acts by
// STANDIN_MODE: "subs" writes two languages of SRT with CRLF line ends for
// the subtitle run, "signin" and "design" fail with that error line,
// "hang" starts a child and waits for it, "nofile" writes nothing,
// "stall-subs" and "stall-audio" write part of their file, make the mark
// STANDIN_STAGE and wait.
constexpr const char* kStandInYtdlp = R"(#!/bin/sh
{ for a in "$@"; do printf '%s\n' "$a"; done; echo --END--; } >> "$STANDIN_ARGS"
out=""; prev=""; subs=0
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  [ "$a" = "--write-subs" ] && subs=1
  prev="$a"
done
case "$STANDIN_MODE" in
  subs)
    if [ $subs = 1 ]; then
      printf '1\r\n00:00:01,000 --> 00:00:03,500\r\nHello\r\n\r\n2\r\n00:00:12,500 --> 00:00:14,500\r\nWorld\r\n' > "$out.en.srt"
      printf '1\n00:00:00,000 --> 00:00:01,000\nzh line\n' > "$out.zh-Hans.srt"
    fi
    exit 0;;
  signin) echo "ERROR: [youtube] abcdefghijk: Sign in to confirm you're not a bot. Use --cookies" >&2; exit 1;;
  design) echo "ERROR: [youtube] abcdefghijk: the design in this video is unavailable" >&2; exit 1;;
  hang) sleep 300 & echo $! >> "$STANDIN_PIDS"; wait; exit 0;;
  stall-subs)
    [ $subs = 1 ] || exit 0
    printf '1\n' > "$out.en.srt.part"; : > "$STANDIN_STAGE"; sleep 300; exit 0;;
  stall-audio)
    [ $subs = 1 ] && exit 0
    printf 'ID3' > "$out.part"; : > "$STANDIN_STAGE"; sleep 300; exit 0;;
  audio|preview)
    [ $subs = 1 ] && exit 0
    if [ "$STANDIN_MODE" = audio ]; then echo 2; else echo 600; fi
    ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -y "$out" </dev/null || exit 3
    exit 0;;
  *) exit 0;;
esac
)";

class VelmLinkRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(velm_.app_data_dir() / "libs" / "yt-dlp", kStandInYtdlp, fs::perms::owner_all);
    write_file(velm_.app_data_dir() / "libs" / "deno", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(velm_.app_data_dir() / "cookies" / "youtube.txt", "# Netscape HTTP Cookie File\n");
  }
  test_support::VelmRun run(const std::vector<std::string>& args, const std::string& mode,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
    return velm_.run(args, env_for(mode, std::move(env)));
  }
  std::vector<std::pair<std::string, std::string>> env_for(const std::string& mode,
                                                           std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("STANDIN_ARGS", (velm_.tmp() / "args").string());
    env.emplace_back("STANDIN_STAGE", (velm_.tmp() / "stage").string());
    env.emplace_back("STANDIN_PIDS", (velm_.tmp() / "pids").string());
    env.emplace_back("STANDIN_MODE", mode);
    if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "VELM_API_URL"; }))
      env.emplace_back("VELM_API_URL", "http://127.0.0.1:1/api");  // no service
    env.emplace_back("VELM_API_TOKEN", "tok");
    return env;
  }
  // Whatever the runs left in the extraction folders.
  std::vector<std::string> extraction_leftovers() const {
    std::vector<std::string> left;
    for (const char* name : {"cli_subtitles", "cli_audio"}) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(velm_.cache_home() / "co.velmora.desktop" / name, ec))
        left.push_back(e.path().string());
    }
    return left;
  }
  // The argument lists of the yt-dlp runs so far.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> all(1);
    std::istringstream in(read_file(velm_.tmp() / "args"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--END--") {
        all.emplace_back();
      } else {
        all.back().push_back(line);
      }
    }
    all.pop_back();
    return all;
  }
  test_support::VelmRunner velm_{VELMORA_EXE};
};

constexpr const char* kLink = "https://www.youtube.com/watch?v=abcdefghijk&list=PL0123";

// The upload address answer of the stand-in service: a PUT to its own
// "/bucket/a.mp3", read back as "https://files.test/a.mp3".
std::string upload_target_json(const test_support::ServiceStandIn& service) {
  return Json{{"result", {{"data", {{"json", {{"uploadUrl", service.url("/bucket/a.mp3")},
                                              {"fileUrl", "https://files.test/a.mp3"},
                                              {"filePath", "u/a.mp3"}}}}}}}}
      .dump();
}

// The whole audio road answered: upload address, upload, `summary`.
void serve_audio_road(test_support::ServiceStandIn& service, const std::string& summary) {
  const test_support::HeaderList json = {{"Content-Type", "application/json"}};
  service.add({.method = "GET", .path = "/api/trpc/file.getUploadUrl", .status = 200, .headers = json,
               .body = upload_target_json(service)});
  service.add({.method = "PUT", .path = "/bucket/a.mp3", .status = 200});
  service.add({.method = "GET", .path = "/api/v1/summarize", .status = 200, .headers = json,
               .body = Json{{"summary", summary}}.dump()});
}

TEST_F(VelmLinkRoad, SubtitlesArePrintedWithNoServiceReachable) {
  auto r = run({"summarize", kLink, "--subtitle"}, "subs");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\nWorld\n");
  EXPECT_EQ(r.err, "Local extraction (yt-dlp + cookies)... got 2 cues\n");

  auto json = run({"summarize", kLink, "--subtitle", "--json"}, "subs");
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out).dump(),
            R"({"success":true,"detail":{"subtitlesArray":[{"text":"Hello","startTime":1.0,"end":3.5,"index":0},)"
            R"({"text":"World","startTime":12.5,"end":14.5,"index":1}]}})");

  // Each run: Deno and the cookie file first, one video only, and "--"
  // right before the link, which comes last.
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& args : all) {
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(args[0], "--js-runtimes");
    EXPECT_EQ(args[1], "deno:" + (velm_.app_data_dir() / "libs" / "deno").string());
    // A private copy of the saved cookie file, gone after the run.
    EXPECT_EQ(args[2], "--cookies");
    EXPECT_NE(args[3], (velm_.app_data_dir() / "cookies" / "youtube.txt").string());
    EXPECT_EQ(fs::path(args[3]).filename(), "cookies.txt");
    EXPECT_FALSE(fs::exists(fs::path(args[3]).parent_path())) << args[3];
    EXPECT_NE(std::find(args.begin(), args.end(), "--no-playlist"), args.end());
    EXPECT_EQ(args[args.size() - 2], "--");
    EXPECT_EQ(args.back(), kLink);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--"), 1);
  }
  // The runs' folders are gone.
  EXPECT_TRUE(fs::is_empty(velm_.cache_home() / "co.velmora.desktop" / "cli_subtitles"));

  // The domain in capitals: the cookie file still, Deno not.
  fs::remove(velm_.tmp() / "args");
  auto upper = run({"summarize", "https://WWW.YOUTUBE.COM/watch?v=abcdefghijk", "--subtitle"}, "subs");
  EXPECT_EQ(upper.exit_code, 0) << upper.err;
  for (const auto& args : runs()) {
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "--cookies");
    EXPECT_EQ(std::find(args.begin(), args.end(), "--js-runtimes"), args.end());
  }
}

// A run killed outright leaves its folder (subtitles, a partial download);
// the next extraction into the same place clears it, never a folder of
// another name.
TEST_F(VelmLinkRoad, FoldersKilledRunsLeftAreClearedByTheNextRun) {
  const fs::path cache = velm_.cache_home() / "co.velmora.desktop";
  for (const char* place : {"cli_subtitles", "cli_audio"}) {
    fs::create_directories(cache / place / "run-Ab12Cd");
    std::ofstream(cache / place / "run-Ab12Cd" / "abcdefghijk.mp3.part") << "half";
    fs::create_directories(cache / place / "keep-me");
    std::ofstream(cache / place / "keep-me" / "f") << "x";
  }
  test_support::ServiceStandIn service;
  serve_audio_road(service, "Audio S");
  auto r = run({"summarize", kLink}, "audio", {{"VELM_API_URL", service.url("/api")}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* place : {"cli_subtitles", "cli_audio"}) {
    SCOPED_TRACE(place);
    EXPECT_FALSE(fs::exists(cache / place / "run-Ab12Cd"));
    EXPECT_TRUE(fs::exists(cache / place / "keep-me" / "f"));
    fs::remove_all(cache / place / "keep-me");
    EXPECT_TRUE(fs::is_empty(cache / place));
  }
}

TEST_F(VelmLinkRoad, LocalSubtitlesAreSummarisedInOneRequest) {
  test_support::ServiceStandIn service({{.method = "POST",
                                         .path = "/api/v1/summarizeWithConfig",
                                         .status = 200,
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = R"({"success":true,"summary":"the summary"})"}});
  auto r = run({"summarize", kLink}, "subs", {{"VELM_API_URL", service.url("/api")}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "the summary\n");
  auto log = service.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(test_support::ServiceStandIn::header(log[0], "x-api-token"), "tok");
  EXPECT_EQ(Json::parse(log[0]["body"].get<std::string>()).dump(),
            Json::parse(std::string(R"({"url":")") + kLink +
                        R"(","providedSubtitle":[{"text":"Hello","startTime":1.0,"end":3.5,"index":0},)"
                        R"({"text":"World","startTime":12.5,"end":14.5,"index":1}],)"
                        R"("isAuthenticatedFetch":true,"includeDetail":true})")
                .dump());

  // With the service down the summary cannot be made: an error, exit 1.
  auto down = run({"summarize", kLink}, "subs");
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find("\nError: "), std::string::npos) << down.err;
}

TEST_F(VelmLinkRoad, FailuresFallBackToTheCloud) {
  struct Case {
    const char* mode;
    std::size_t runs;     // subtitle run, then the audio run unless a sign-in stopped it
    const char* err_part;
    bool sign_in_tip;
  };
  const Case cases[] = {
      {"signin", 1, "\nERROR: [youtube] abcdefghijk: Sign in to confirm you're not a bot. Use --cookies\n"
                    "Authorize the account in Velmora Desktop \u2192 Settings, then retry.\n", true},
      {"design", 2, "\nERROR: [youtube] abcdefghijk: the design in this video is unavailable\nFalling back to cloud API...\n",
       false},
      {"nofile", 2, "\nyt-dlp did not write an audio file\nFalling back to cloud API...\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(velm_.tmp() / "args");
    auto r = run({"summarize", kLink}, c.mode);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Tip: Open Velmora Desktop") != std::string::npos, c.sign_in_tip) << r.err;
    EXPECT_NE(r.err.find("Falling back to cloud API...\n"), std::string::npos);
    EXPECT_EQ(runs().size(), c.runs);
  }
  EXPECT_TRUE(fs::is_empty(velm_.cache_home() / "co.velmora.desktop" / "cli_audio"));
}

// No subtitles: the audio is extracted, uploaded and summarised by its
// address; the run's folder goes afterwards. A preview too short to be
// worth it is refused as a sign-in need, and the link goes to the cloud.
TEST_F(VelmLinkRoad, AudioIsUploadedWhenThereAreNoSubtitles) {
  test_support::ServiceStandIn service;
  serve_audio_road(service, "Audio S");
  auto r = run({"summarize", kLink}, "audio", {{"VELM_API_URL", service.url("/api")}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Audio S\n");
  EXPECT_NE(r.err.find(" audio: "), std::string::npos) << r.err;
  auto log = service.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[1]["body"].get<std::string>().substr(0, 3), "ID3") << "the extracted MP3";
  EXPECT_EQ(log[2]["query"], "url=https%3A%2F%2Ffiles.test%2Fa.mp3");
  EXPECT_TRUE(fs::is_empty(velm_.cache_home() / "co.velmora.desktop" / "cli_audio"));

  test_support::ServiceStandIn cloud({{.method = "GET",
                                       .path = "/api/v1/summarize",
                                       .status = 200,
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = R"({"summary":"Cloud S"})"}});
  auto preview = run({"summarize", kLink}, "preview", {{"VELM_API_URL", cloud.url("/api")}});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(preview.out, "Cloud S\n");
  EXPECT_NE(preview.err.find("This account can only access a 2s preview of this 600s video (paid / members-only)."),
            std::string::npos)
      << preview.err;
  ASSERT_EQ(cloud.log().size(), 1u);
  EXPECT_NE(cloud.log()[0]["query"].get<std::string>().find("abcdefghijk"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(velm_.cache_home() / "co.velmora.desktop" / "cli_audio"));
}

// A yt-dlp that never ends is stopped at the limit, with what it started.
TEST_F(VelmLinkRoad, HangingYtdlpIsKilledWithItsChildren) {
  auto r = run({"summarize", kLink}, "hang", {{"VELMORA_CLI_YTDLP_TIMEOUT_MS", "1500"}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("did not finish within"), std::string::npos) << r.err;
  std::istringstream pids(read_file(velm_.tmp() / "pids"));
  int count = 0;
  for (pid_t pid; pids >> pid; ++count)
    EXPECT_TRUE(test_support::eventually([&] { return ::kill(pid, 0) != 0; })) << "child " << pid << " still runs";
  EXPECT_EQ(count, 2);  // the subtitle run, then the audio run
}

// Text that is not a video-site link never reaches yt-dlp, whatever it
// holds; it goes to the cloud flows as it is.
TEST_F(VelmLinkRoad, NoLinkBecomesAYtdlpOption) {
  const char* inputs[] = {
      " --exec=touch /tmp/owned #youtube.com/x",
      " --config-locations=/tmp/evil #youtube.com/x",
      "https://youtube.com.evil.example/x",
      "https://youtube.com.example/x",
      "https://www.youtube.com/\xff\xfe",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto r = run({"summarize", input}, "subs");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.err.find("Local extraction"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(velm_.tmp() / "args"));
}

// A video-site link typed without its scheme is that link over https and
// takes the local road; anything else stays as typed.
TEST(LinkRoad, SchemeLessVideoSiteLinksGainHttps) {
  const std::pair<const char*, const char*> cases[] = {
      {"www.youtube.com/watch?v=abcdefghijk", "https://www.youtube.com/watch?v=abcdefghijk"},
      {"youtube.com/watch?v=abcdefghijk", "https://youtube.com/watch?v=abcdefghijk"},
      {"youtu.be/abcdefghijk", "https://youtu.be/abcdefghijk"},
      {"m.youtube.com/shorts/abcdefghijk", "https://m.youtube.com/shorts/abcdefghijk"},
      {"www.bilibili.com/video/BV1ab411c7mD", "https://www.bilibili.com/video/BV1ab411c7mD"},
      {"WWW.BILIBILI.COM/video/BV1ab", "https://WWW.BILIBILI.COM/video/BV1ab"},
      {"b23.tv/abc", "https://b23.tv/abc"},
      {"youtube.com", nullptr},                      // a host alone is no video
      {"example.com/watch?v=1", nullptr},            // not a video site
      {"youtube.com.evil.example/x", nullptr},
      {"user@youtube.com/x", nullptr},               // only a plain host is taken
      {"/youtube.com/x", nullptr},                   // a path
      {"www.youtube.com/watch?v=a b", nullptr},      // no link with a blank
      {"https://www.youtube.com/watch?v=1", nullptr},  // has its scheme already
  };
  for (const auto& [input, expected] : cases) {
    auto got = video_site_link_with_scheme(input);
    if (expected) {
      EXPECT_EQ(got.value_or("(none)"), expected) << input;
    } else {
      EXPECT_FALSE(got) << input << " -> " << *got;
    }
  }
}

TEST_F(VelmLinkRoad, SchemeLessLinksFollowTheLocalRoad) {
  const std::pair<const char*, bool> inputs[] = {
      {"www.youtube.com/watch?v=abcdefghijk", true}, {"youtube.com/watch?v=abcdefghijk", true},
      {"youtu.be/abcdefghijk", true},                {"www.bilibili.com/video/BV1ab411c7mD", true},
      {"b23.tv/abc", true},                          {"example.com/watch?v=abcdefghijk", false},
  };
  for (const auto& [input, local] : inputs) {
    SCOPED_TRACE(input);
    fs::remove(velm_.tmp() / "args");
    auto r = run({"summarize", input, "--subtitle"}, "subs");
    if (local) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "Hello\nWorld\n");
      auto all = runs();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].back(), std::string("https://") + input);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_FALSE(fs::exists(velm_.tmp() / "args")) << "never handed to yt-dlp";
    }
  }
}

// The progress and error texts of the roads, as users read them.
TEST_F(VelmLinkRoad, RoadsPrintTheirOwnTexts) {
  test_support::TempDir media;
  const fs::path wav = media.path() / "talk.wav";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=300:duration=1", wav.string()}));
  struct Case {
    const char* label;
    std::vector<std::string> words;
    const char* mode;
    int code;
    std::string err_start;
    std::string err_end;
  };
  const Case cases[] = {
      {"audio of a link", {"summarize", kLink}, "audio", 0, "Local extraction (yt-dlp + cookies)... audio: ",
       ".mp3\n\rRequesting upload URL...\rUploading local audio...\rSummarizing...\n"},
      {"subtitles of a link", {"summarize", kLink, "--subtitle"}, "subs", 0,
       "Local extraction (yt-dlp + cookies)... got 2 cues\n", ""},
      {"a local file", {"summarize", wav.string()}, "subs", 0,
       "Transcoding to mp3...\rRequesting upload URL...\rUploading...\rSummarizing...\n", ""},
      {"an unsupported skill target", {"skill", "--install", "--target", "vim"}, "subs", 1,
       "Unsupported skill target: vim. Supported targets: claude, cursor, codex.\n"
       "For other clients, copy the SKILL.md output of `velm skill` manually,\n"
       "or use `npx skills add velmora-app/velm-skill` for the full skill.\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::ServiceStandIn service;
    serve_audio_road(service, "S");
    auto r = run(c.words, c.mode, {{"VELM_API_URL", service.url("/api")}});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
    if (c.err_end.empty()) {
      EXPECT_EQ(r.err, c.err_start);
    }
  }
}

// Ctrl+C (to the process or its group) or SIGTERM at every stage of the
// link road: the run ends as an interrupted run does, its children go,
// nothing it wrote stays behind, and from the signal on the service
// receives nothing: no fallback to the cloud, no upload, no summary. A
// signal ignored when velm started (`nohup`, a script's `&`) stays ignored
// in every stage.
TEST_F(VelmLinkRoad, InterruptedRunsLeaveNothingBehindAndSendNothing) {
  using test_support::ScriptedAnswer;
  const ScriptedAnswer upload_target{
      .method = "GET", .path = "/api/trpc/file.getUploadUrl", .status = 200,
      .headers = {{"Content-Type", "application/json"}}, .body = "UPLOAD"};
  const ScriptedAnswer stall_forever{.stall = std::chrono::seconds(120)};
  struct Stage {
    const char* name;
    const char* mode;
    std::size_t requests_before;  // the service requests made when the stage is reached (stage mark otherwise)
    std::vector<std::string> answered;  // paths answered at once, in order; the next one stalls
    bool files_held;                    // the extraction's files are still there
  };
  const Stage stages[] = {
      {"subtitle extraction", "stall-subs", 0, {}, true},
      {"audio extraction", "stall-audio", 0, {}, true},
      {"upload address", "audio", 1, {}, true},
      {"upload", "audio", 2, {"/api/trpc/file.getUploadUrl"}, true},
      {"summary", "audio", 3, {"/api/trpc/file.getUploadUrl", "/bucket/a.mp3"}, true},
      {"summary of local subtitles", "subs", 1, {}, false},
  };
  for (const Stage& stage : stages) {
    for (const auto& signal : test_support::velm_interruptions()) {
      SCOPED_TRACE(std::string(stage.name) + ", " + signal.name);
      fs::remove(velm_.tmp() / "stage");
      test_support::ServiceStandIn service;
      const std::string target = upload_target_json(service);
      const char* paths[] = {"/api/trpc/file.getUploadUrl", "/bucket/a.mp3", "/api/v1/summarize"};
      for (std::size_t i = 0; i < 3; ++i) {
        ScriptedAnswer a = i < stage.answered.size() ? upload_target : stall_forever;
        a.path = paths[i];
        a.method = i == 1 ? "PUT" : "GET";
        if (i < stage.answered.size()) a.body = i == 0 ? target : "";
        service.add(a);
      }
      ScriptedAnswer with_subtitles = stall_forever;
      with_subtitles.method = "POST";
      with_subtitles.path = "/api/v1/summarizeWithConfig";
      service.add(with_subtitles);
      auto started = velm_.spawn_started(signal.start, {"summarize", kLink}, env_for(stage.mode, {{"VELM_API_URL", service.url("/api")}}));
      ASSERT_TRUE(started) << started.error();
      auto* child = &started->process;
      const bool reached = test_support::eventually(
          [&] {
            return stage.requests_before == 0 ? fs::exists(velm_.tmp() / "stage")
                                              : service.log().size() >= stage.requests_before;
          },
          std::chrono::seconds(60));
      ASSERT_TRUE(reached) << child->stderr_text();
      if (stage.files_held) {
        EXPECT_FALSE(extraction_leftovers().empty()) << "the stage had written its file";
      }
      const std::size_t before = service.log().size();
      EXPECT_EQ(started->ignores(signal.number), signal.then != 0) << "ignored at this step as at the start";
      ASSERT_EQ(::kill(signal.group ? -started->pid : started->pid, signal.number), 0);
      // An ignored signal changes nothing: the one after it ends the run.
      if (signal.then != 0) {
        ASSERT_EQ(::kill(started->pid, signal.then), 0);
      }
      auto status = child->wait_for(std::chrono::seconds(30));
      ASSERT_TRUE(status);
      EXPECT_EQ(test_support::VelmRunner::Started::ending_signal(*status), signal.ends_by());
      EXPECT_EQ(extraction_leftovers(), std::vector<std::string>{});
      EXPECT_EQ(service.requests_after(before), std::vector<nlohmann::json>{});
      const std::string err = child->stderr_text();
      EXPECT_EQ(err.find("Falling back to cloud API"), std::string::npos) << err;
    }
  }
}

// A yt-dlp another user could have swapped for theirs (its folder or the
// data folder writable by others, as an earlier version made them under
// umask 000) is never run: the run goes on as if none were installed.
TEST(LinkRoad, AYtdlpOthersCanChangeIsNotRun) {
  test_support::TempDir dir;
  const fs::path data = dir.path() / "data";
  write_file(data / "libs" / "yt-dlp", "#!/bin/sh\n", fs::perms::owner_all);
  fs::permissions(data, fs::perms(0700));
  fs::permissions(data / "libs", fs::perms(0700));
  ASSERT_TRUE(local_ytdlp_path(data));
  for (const fs::path& open : {data, data / "libs", data / "libs" / "yt-dlp"}) {
    SCOPED_TRACE(open.string());
    const auto before = fs::status(open).permissions();
    fs::permissions(open, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(local_ytdlp_path(data));
    fs::permissions(open, before);
  }
  EXPECT_TRUE(local_ytdlp_path(data));
}

// yt-dlp connects on its own: in command-line mode too, a link on a
// loopback host where another local user listens is refused before yt-dlp
// starts (subtitles and sound alike), with the program's own client's
// text, and that user's listener hears nothing; a listener of the user's
// own is reached as before.
TEST(LinkRoad, ALinkToAnotherUsersLoopbackListenerNeverReachesYtdlp) {
  test_support::ForeignListener nobody(AF_INET, 0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  test_support::TempDir dir;
  LocalTools tools{dir.path() / "data", dir.path() / "subs", dir.path() / "audio", std::chrono::seconds(120)};
  const fs::path runs = dir.path() / "runs";
  write_file(tools.app_data_dir / "libs" / "yt-dlp", "#!/bin/sh\necho run >> '" + runs.string() + "'\nexit 1\n",
             fs::perms::owner_all);
  const auto ytdlp = local_ytdlp_path(tools.app_data_dir);
  ASSERT_TRUE(ytdlp);
  const std::string port = std::to_string(nobody.port());
  const std::string refusal = "the listener at 127.0.0.1:" + port + " is not this user's";
  const auto message = [](const auto& got) {
    return std::holds_alternative<LocalExtractError>(got) ? std::get<LocalExtractError>(got).message : "(no error)";
  };
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string link = "http://" + host + ":" + port + "/watch?v=1&token=SECRET2";
    SCOPED_TRACE(link);
    EXPECT_NE(message(extract_subtitles_local(tools, *ytdlp, link)).find(refusal), std::string::npos);
    EXPECT_NE(message(extract_audio_local(tools, *ytdlp, link)).find(refusal), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(runs));
  EXPECT_EQ(nobody.stop(), "");
  test_support::HttpServer own([](const test_support::HttpRequest&, test_support::HttpConnection& c) {
    c.respond(200, "page");
  });
  (void)extract_subtitles_local(tools, *ytdlp, own.url("/watch?v=2"));
  EXPECT_EQ(read_file(runs), "run\n");
}

}  // namespace
