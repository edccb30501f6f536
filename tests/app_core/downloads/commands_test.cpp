// The download commands end to end through the dispatch: HLS renditions made
// by the real FFmpeg and served on 127.0.0.1, saved by the real FFmpeg and
// checked with FFprobe; plain files with their progress events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "app_core/lib/dispatch.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/bytes.h"
#include "support/http_server.h"
#include "support/dispatch_call.h"
#include "support/foreign_listener.h"
#include "support/name_planter.h"
#include "support/other_user.h"
#include "support/small_tmpfs.h"

using Json = nlohmann::ordered_json;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;
namespace fs = std::filesystem;

namespace {

bool run_ok(const std::vector<std::string>& argv) {
  auto r = platform::run_captured(argv, {}, std::chrono::seconds(60));
  return r && r->status.success();
}

// "video,audio" for a file with one stream of each.
std::string stream_kinds(const fs::path& file) {
  auto r = platform::run_captured({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                   file.string()},
                                  {}, std::chrono::seconds(30));
  if (!r || !r->status.success()) return "ffprobe failed";
  std::string out;
  std::istringstream lines(r->stdout_text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out += (out.empty() ? "" : ",") + line;
  return out;
}

class DownloadCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new test_support::TempDir("velmora-hls");
    const std::string d = media_->path().string();
    fs::create_directories(media_->path() / "v");
    fs::create_directories(media_->path() / "a");
    fs::create_directories(media_->path() / "av");
    fs::create_directories(media_->path() / "long");
    const std::vector<std::string> hls = {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod"};
    auto with = [&](std::vector<std::string> head, const std::string& out) {
      head.insert(head.begin(), {"ffmpeg", "-y", "-nostdin", "-loglevel", "error"});
      head.insert(head.end(), hls.begin(), hls.end());
      head.push_back(out);
      return head;
    };
    made_ = run_ok(with({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-c:v", "libx264",
                         "-preset", "ultrafast"}, d + "/v/index.m3u8")) &&
            run_ok(with({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac"}, d + "/a/index.m3u8")) &&
            run_ok(with({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-f", "lavfi", "-i",
                         "sine=duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"},
                        d + "/av/index.m3u8")) &&
            // Ten segments of one second, each opening on a key frame.
            run_ok(with({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=10", "-f", "lavfi", "-i",
                         "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-keyint_min",
                         "10", "-sc_threshold", "0", "-c:a", "aac", "-shortest"},
                        d + "/long/index.m3u8"));
    test_support::write_file(media_->path() / "small.bin", test_support::blob(200 * 1024, 7));
    // Past the size from which download_file fetches in ranges.
    test_support::write_file(media_->path() / "big.bin", test_support::blob(17 * 1024 * 1024, 8));
    test_support::write_file(media_->path() / "loop.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nloop.m3u8\n");
    test_support::write_file(media_->path() / "master-of-master.m3u8",
                             "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n/loop.m3u8\n");
    // A remote playlist that names a local file: never to be read.
    test_support::write_file(media_->path() / "local.m3u8",
                             "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + d +
                                 "/v/index0.ts\n#EXT-X-ENDLIST\n");
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    ASSERT_TRUE(made_) << "ffmpeg could not make the HLS fixtures";
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
    fs::create_directories(dir_.path() / "tmp");
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(dir_.path() / "home"));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  Json call(const std::string& command, Json args) {
    return test_support::call_command(headless_->app(), command, std::move(args), std::chrono::seconds(120));
  }
  std::string out(const std::string& name) const { return (dir_.path() / "out" / name).string(); }
  bool no_partials() const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path(), ec)) {
      std::string n = e.path().filename().string();
      if (n.find(".partial") != std::string::npos || n.ends_with(".part") || n.starts_with("velmora_combined_") ||
          n.find(".velmora-") != std::string::npos)
        return false;
    }
    return true;
  }

  // Paths the server answers 404 for, paths whose body it cuts in half, and
  // paths it answers with an empty body.
  void set_missing(std::set<std::string> paths, std::set<std::string> cut = {}, std::set<std::string> empty = {}) {
    std::lock_guard lock(faults_mutex_);
    missing_ = std::move(paths);
    cut_ = std::move(cut);
    empty_ = std::move(empty);
  }

  HttpServer server_{[this](const HttpRequest& req, HttpConnection& c) {
    fs::path p = media_->path() / req.path.substr(1);
    std::error_code ec;
    bool missing = false, cut = false, empty = false;
    {
      std::lock_guard lock(faults_mutex_);
      missing = missing_.count(req.path) > 0;
      cut = cut_.count(req.path) > 0;
      empty = empty_.count(req.path) > 0;
    }
    if (missing || req.path.find("..") != std::string::npos || !fs::is_regular_file(p, ec))
      return (void)c.respond(404, "none");
    if (empty) return (void)c.respond(200, "", {{"Content-Type", "video/mp2t"}});
    const std::string bytes = test_support::read_file(p);
    test_support::ServeOptions o;
    if (cut) o.cut_after = bytes.size() / 2;
    test_support::serve_bytes(req, c, bytes, o);
  }};
  std::mutex faults_mutex_;
  std::set<std::string> missing_, cut_, empty_;
  test_support::TempDir dir_;
  std::optional<shell::HeadlessApp> headless_;
  static test_support::TempDir* media_;
  static bool made_;
};
test_support::TempDir* DownloadCommands::media_ = nullptr;
bool DownloadCommands::made_ = false;

TEST_F(DownloadCommands, HlsStreamsAreSavedWhole) {
  struct Case {
    std::string command;
    Json args;
    std::string file, kinds;
  } cases[] = {
      {"download_m3u8_video", {{"url", server_.url("/av/index.m3u8")}}, "muxed.mp4", "video,audio"},
      {"download_file", {{"url", server_.url("/av/index.m3u8")}}, "by-file.mp4", "video,audio"},
      {"download_separated_hls_video",
       {{"videoUrl", server_.url("/v/index.m3u8")}, {"audioUrl", server_.url("/a/index.m3u8")}}, "joined.mp4",
       "video,audio"},
      {"download_separated_hls_video", {{"videoUrl", server_.url("/v/index.m3u8")}, {"audioUrl", nullptr}},
       "video-only.mp4", "video"},
  };
  for (auto c : cases) {
    c.args["filePath"] = out(c.file);
    EXPECT_EQ(call(c.command, c.args).dump(), R"({"ok":null})") << c.command << " " << c.file;
    EXPECT_EQ(stream_kinds(out(c.file)), c.kinds) << c.file;
  }
  EXPECT_TRUE(no_partials());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));  // the combined playlist is gone
}

// An output path follows the one rule of every command that writes a file: a
// relative one lies under the working folder, a colon is part of a name, and
// "file:" is FFmpeg's own form of a path. FFmpeg must write exactly there, and
// the program must lock, check and rename that same file.
TEST_F(DownloadCommands, OutputLandsAtThePathAsWritten) {
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  struct RestoreCwd {
    fs::path before = fs::current_path();
    ~RestoreCwd() { fs::current_path(before); }
  } restore;
  fs::current_path(work);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const std::pair<std::string, Json> commands[] = {
      {"download_m3u8_video", {{"url", server_.url("/av/index.m3u8")}}},
      {"download_separated_hls_video",
       {{"videoUrl", server_.url("/v/index.m3u8")}, {"audioUrl", server_.url("/a/index.m3u8")}}},
  };
  for (const auto& [command, base] : commands) {
    for (const std::string& path : {"file:" + (elsewhere / command / "m.mp4").string(), command + "/rel/r.mp4",
                                    command + "/a:b/c:d.mp4"}) {
      Json args = base;
      args["filePath"] = path;
      EXPECT_EQ(call(command, args).dump(), R"({"ok":null})") << command << " " << path;
      const fs::path expected = path.starts_with("file:") ? fs::path(path.substr(5)) : work / path;
      EXPECT_EQ(stream_kinds(expected), "video,audio") << command << " " << path;
    }
  }
  EXPECT_FALSE(fs::exists(work / "file:"));
  EXPECT_TRUE(no_partials());
}

TEST_F(DownloadCommands, ExistingOutputsAreLeftAlone) {
  test_support::write_file(out("there.mp4"), "mine");
  fs::create_directories(out("folder"));
  std::size_t before = server_.requests().size();
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"download_m3u8_video", {{"url", "http://127.0.0.1:1/x.m3u8"}, {"filePath", out("there.mp4")}}},
           {"download_separated_hls_video", {{"videoUrl", "::"}, {"filePath", out("folder")}}},
           {"download_file", {{"url", "not even a url"}, {"filePath", out("there.mp4")}}}}) {
    EXPECT_EQ(call(command, args).dump(), R"({"ok":null})") << command;
  }
  EXPECT_EQ(test_support::read_file(out("there.mp4")), "mine");
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

// FFmpeg writing an HLS download onto a disk that fills ends well (its
// trailer failed): every HLS road answers the cause, and nothing is left.
TEST_F(DownloadCommands, HlsDownloadsOntoAFullDiskFailWithTheCause) {
  test_support::SmallTmpfs disk(dir_.path() / "out", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  struct Case {
    std::string command;
    Json args;
    std::string file;
  } cases[] = {
      {"download_m3u8_video", {{"url", server_.url("/av/index.m3u8")}}, "muxed.mp4"},
      {"download_file", {{"url", server_.url("/av/index.m3u8")}}, "by-file.mp4"},
      {"download_separated_hls_video",
       {{"videoUrl", server_.url("/v/index.m3u8")}, {"audioUrl", server_.url("/a/index.m3u8")}}, "joined.mp4"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.command);
    disk.leave_free(8 << 10);
    c.args["filePath"] = out(c.file);
    Json got = call(c.command, c.args);
    ASSERT_TRUE(got.contains("error")) << got.dump().substr(0, 300);
    EXPECT_NE(got["error"].get<std::string>().find("No space left on device"), std::string::npos)
        << got.dump().substr(0, 400);
    EXPECT_FALSE(fs::exists(out(c.file)));
  }
  EXPECT_TRUE(no_partials());
}

TEST_F(DownloadCommands, FailedHlsDownloadsLeaveNothing) {
  struct Case {
    std::string command;
    Json args;
    std::string file, error_start;
  } cases[] = {
      {"download_m3u8_video", {{"url", server_.url("/missing.m3u8")}}, "missing.mp4",
       "FFmpeg failed to download HLS video: "},
      {"download_m3u8_video", {{"url", server_.url("/loop.m3u8")}}, "loop.mp4", "Invalid HLS playlist: "},
      {"download_m3u8_video", {{"url", server_.url("/master-of-master.m3u8")}}, "nested.mp4", "Invalid HLS playlist: "},
      {"download_m3u8_video", {{"url", server_.url("/local.m3u8")}}, "local.mp4",
       "FFmpeg failed to download HLS video: "},
      {"download_separated_hls_video",
       {{"videoUrl", server_.url("/v/index.m3u8")}, {"audioUrl", server_.url("/nothing/index.m3u8")}}, "half.mp4",
       "FFmpeg failed to download HLS video: "},
      {"download_separated_hls_video",
       {{"videoUrl", server_.url("/loop.m3u8")}, {"audioUrl", server_.url("/a/index.m3u8")}}, "joined-loop.mp4",
       "Invalid HLS playlist: "},
  };
  for (auto c : cases) {
    c.args["filePath"] = out(c.file);
    Json got = call(c.command, c.args);
    ASSERT_TRUE(got.contains("error")) << c.file << " " << got.dump().substr(0, 300);
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.error_start))
        << c.file << " " << got.dump().substr(0, 300);
    EXPECT_FALSE(fs::exists(out(c.file))) << c.file;
  }
  EXPECT_TRUE(no_partials());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
  // Inputs and outputs that would read as FFmpeg options are refused.
  Json dash = call("download_m3u8_video", {{"url", "-i.m3u8"}, {"filePath", out("d.mp4")}});
  EXPECT_TRUE(dash.contains("error")) << dash.dump();
}

// No remote playlist reads a local file, however it is reached: named by a
// remote playlist that the combined download joins, or given as the video or
// audio address itself (as a file: URL or a plain path). Each is refused as
// download_m3u8_video refuses it, and nothing is written.
TEST_F(DownloadCommands, NoHlsRoadReadsALocalFile) {
  const std::string d = media_->path().string();
  struct Case {
    std::string command;
    Json args;
  } cases[] = {
      {"download_m3u8_video", {{"url", server_.url("/local.m3u8")}}},
      {"download_m3u8_video", {{"url", "file://" + d + "/v/index.m3u8"}}},
      {"download_separated_hls_video", {{"videoUrl", server_.url("/local.m3u8")}, {"audioUrl", server_.url("/a/index.m3u8")}}},
      {"download_separated_hls_video", {{"videoUrl", server_.url("/v/index.m3u8")}, {"audioUrl", server_.url("/local.m3u8")}}},
      {"download_separated_hls_video", {{"videoUrl", "file://" + d + "/v/index.m3u8"}, {"audioUrl", server_.url("/a/index.m3u8")}}},
      {"download_separated_hls_video", {{"videoUrl", server_.url("/v/index.m3u8")}, {"audioUrl", d + "/a/index.m3u8"}}},
      {"download_separated_hls_video", {{"videoUrl", "file://" + d + "/v/index.m3u8"}, {"audioUrl", nullptr}}},
  };
  int n = 0;
  for (auto c : cases) {
    const std::string file = "local-" + std::to_string(++n) + ".mp4";
    c.args["filePath"] = out(file);
    Json got = call(c.command, c.args);
    ASSERT_TRUE(got.contains("error")) << c.args.dump() << " " << got.dump().substr(0, 300);
    const std::string error = got["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("FFmpeg failed to download HLS video: ")) << c.args.dump() << " " << error.substr(0, 300);
    EXPECT_NE(error.find("Protocol 'file' not on whitelist"), std::string::npos) << c.args.dump() << " " << error;
    EXPECT_FALSE(fs::exists(out(file))) << c.args.dump();
  }
  EXPECT_TRUE(no_partials());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

// The command line of every process whose first word ends in "ffmpeg" and
// that names `mark` (the test's own folder), words joined by blanks.
std::vector<std::string> ffmpeg_command_lines(const std::string& mark) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string words = test_support::read_file(e.path() / "cmdline");
    const std::string first = words.substr(0, words.find('\0'));
    if (!first.ends_with("ffmpeg") || words.find(mark) == std::string::npos) continue;
    std::string line = words;
    std::replace(line.begin(), line.end(), '\0', ' ');
    out.push_back(line + "\n(environment) " + test_support::read_file(e.path() / "environ"));
  }
  return out;
}

// Every local user can read a process's command line (/proc/<pid>/cmdline):
// no FFmpeg this program starts names an address there, on any road, while
// FFmpeg runs against addresses whose queries sign them. Each FFmpeg is
// held at its first request (a server on 127.0.0.1 that stalls FFmpeg's
// requests until the test has read the command line); then it finishes, and
// the result is whole.
TEST_F(DownloadCommands, NoSignedAddressOnFFmpegsCommandLine) {
  const fs::path clip = media_->path() / "clip.mp4";
  ASSERT_TRUE(run_ok({"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i", "sine=duration=2", "-c:v",
                      "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", clip.string()}));
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false, released = false;
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    if (req.header("user-agent").value_or("").starts_with("Lavf")) {
      std::unique_lock lock(m);
      arrived = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(90), [&] { return released; });
    }
    fs::path p = media_->path() / req.path.substr(1);
    std::error_code ec;
    if (req.path.find("..") != std::string::npos || !fs::is_regular_file(p, ec)) return (void)c.respond(404, "none");
    test_support::serve_bytes(req, c, test_support::read_file(p));
  });
  fs::create_directories(out(""));
  const std::string sign = "?X-Amz-Credential=SIGNEDSECRET&X-Amz-Signature=SIGNEDSECRET&token=SIGNEDSECRET";
  // A master playlist naming its rendition and stream relative to itself.
  test_support::write_file(media_->path() / "master.m3u8",
                           "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"a\",DEFAULT=YES,AUTOSELECT=YES,"
                           "URI=\"a/index.m3u8?token=SIGNEDSECRET\"\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"aud\"\nv/index.m3u8?token=SIGNEDSECRET\n");
  auto item = [&](const std::string& src) {
    return Json{{"type", "video"}, {"src", src}, {"fromSeconds", 0}, {"durationSeconds", 2}, {"startFromSeconds", 0}};
  };
  struct Road {
    std::string command;
    Json args;
    std::string file, kinds;
  } roads[] = {
      {"download_m3u8_video", {{"url", server.url("/av/index.m3u8" + sign)}}, "hls.mp4", "video,audio"},
      {"download_m3u8_video", {{"url", server.url("/master.m3u8" + sign)}}, "master.mp4", "video,audio"},
      {"download_file", {{"url", server.url("/av/index.m3u8" + sign)}}, "file.mp4", "video,audio"},
      {"download_separated_hls_video",
       {{"videoUrl", server.url("/v/index.m3u8" + sign)}, {"audioUrl", server.url("/a/index.m3u8" + sign)}},
       "joined.mp4", "video,audio"},
      {"export_timeline",
       {{"fps", 10}, {"compositionWidth", 160}, {"compositionHeight", 120},
        {"items", {item(server.url("/clip.mp4" + sign))}}, {"outputDir", out("")}},
       "timeline.mp4", "video,audio"},
  };
  for (auto road : roads) {
    SCOPED_TRACE(road.command);
    {
      std::lock_guard lock(m);
      arrived = released = false;
    }
    if (road.command == "export_timeline") road.args["outputFileName"] = road.file;
    else road.args["filePath"] = out(road.file);
    Json got;
    std::thread run([&] { got = call(road.command, road.args); });
    bool reached;
    {
      std::unique_lock lock(m);
      reached = cv.wait_for(lock, std::chrono::seconds(90), [&] { return arrived; });
    }
    std::vector<std::string> lines;
    // FFmpeg writes through the private folder's descriptor of this process.
    if (reached) lines = ffmpeg_command_lines("/proc/" + std::to_string(::getpid()) + "/fd/");
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
    run.join();
    ASSERT_TRUE(reached) << "FFmpeg never asked: " << got.dump().substr(0, 400);
    ASSERT_FALSE(lines.empty()) << "no FFmpeg of this road was found";
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("SIGNEDSECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << line;
    }
    EXPECT_TRUE(got.contains("ok")) << got.dump().substr(0, 600);
    EXPECT_EQ(stream_kinds(out(road.file)), road.kinds);
  }
  EXPECT_TRUE(no_partials());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));  // the private lists are gone
}

TEST_F(DownloadCommands, HlsFailureTextsCarryWhatFFmpegSaid) {
  // The error holds FFmpeg's whole standard error, its banner included.
  Json missing = call("download_m3u8_video", {{"url", server_.url("/missing.m3u8")}, {"filePath", out("m.mp4")}});
  ASSERT_TRUE(missing.contains("error")) << missing.dump();
  const std::string text = missing["error"].get<std::string>();
  EXPECT_TRUE(text.starts_with("FFmpeg failed to download HLS video: ffmpeg version ")) << text.substr(0, 300);
  EXPECT_NE(text.find("404"), std::string::npos) << text;

  // The FFmpeg the user named is not there, so none is started.
  ::setenv("VELM_FFMPEG_PATH", (dir_.path() / "no-such-ffmpeg").c_str(), 1);
  Json no_tool = call("download_m3u8_video", {{"url", server_.url("/v/index.m3u8")}, {"filePath", out("n.mp4")}});
  ::unsetenv("VELM_FFMPEG_PATH");
  ASSERT_TRUE(no_tool.contains("error")) << no_tool.dump();
  EXPECT_TRUE(no_tool["error"].get<std::string>().starts_with("Failed to execute ffmpeg: ")) << no_tool.dump();
  EXPECT_FALSE(fs::exists(out("n.mp4")));
  EXPECT_TRUE(no_partials());
}

TEST_F(DownloadCommands, PlainFileWithPacedProgressEvents) {
  std::string data(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  test_support::write_file(media_->path() / "plain.bin", data);
  headless_->clear_events();
  EXPECT_EQ(call("download_file", {{"url", server_.url("/plain.bin")}, {"filePath", out("plain.bin")},
                                   {"headers", {{"Authorization", "Bearer secret"}, {"X-Extra", "1"}}}})
                .dump(),
            R"({"ok":null})");
  EXPECT_TRUE(test_support::read_file(out("plain.bin")) == data);
  auto sent = server_.requests().back();
  EXPECT_EQ(sent.header("authorization"), "Bearer secret");
  EXPECT_EQ(sent.header("x-extra"), "1");
  auto events = headless_->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_LE(events.size(), 102u);
  EXPECT_EQ(events.front().payload.dump(),
            R"({"filePath":")" + out("plain.bin") + R"(","downloaded":0,"total":3145728,"progress":0.0})");
  EXPECT_EQ(events.back().payload.dump(), R"({"filePath":")" + out("plain.bin") +
                                              R"(","downloaded":3145728,"total":3145728,"progress":100.0,"completed":true})");
  for (const auto& e : events) EXPECT_EQ(e.event, "download-progress");

  Json missing = call("download_file", {{"url", server_.url("/none.bin")}, {"filePath", out("none.bin")}});
  EXPECT_EQ(missing, Json({{"error", "Download failed with status 404 Not Found: none"}}));
  EXPECT_FALSE(fs::exists(out("none.bin")));
  EXPECT_TRUE(call("download_file", {{"url", server_.url("/x")}, {"filePath", out("h")}, {"headers", {{"A", 1}}}})
                  .contains("error"));
  EXPECT_TRUE(no_partials());
}

// A large file whose second range the server refuses: after the fallback the
// single stream's events start again at 0 instead of waiting until they pass
// the percentage the ranged road had reached.
TEST_F(DownloadCommands, FallbackProgressStartsAgainAtZero) {
  std::string data(20 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
  HttpServer refusing([&](const HttpRequest& req, HttpConnection& c) {
    if (req.header("range") == "bytes=8388608-16777215") return (void)c.respond(500, "no");
    test_support::serve_bytes(req, c, data);
  });
  headless_->clear_events();
  EXPECT_EQ(call("download_file", {{"url", refusing.url("/big.bin")}, {"filePath", out("big.bin")}}).dump(),
            R"({"ok":null})");
  EXPECT_TRUE(test_support::read_file(out("big.bin")) == data);
  const auto events = headless_->events();
  std::optional<std::size_t> restart;
  double ranged_most = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& p = events[i].payload;
    if (p["downloaded"] == 0) restart = i;
    if (!restart) ranged_most = std::max(ranged_most, p["progress"].get<double>());
  }
  EXPECT_GT(ranged_most, 0.0) << "the ranged road reported progress before it failed";
  ASSERT_TRUE(restart) << "the single stream's first event";
  EXPECT_EQ(events[*restart].payload.dump(),
            R"({"filePath":")" + out("big.bin") + R"(","downloaded":0,"total":20971520,"progress":0.0})");
  EXPECT_EQ(events.back().payload["completed"], true);
  EXPECT_TRUE(no_partials());
}

// Under a file-size limit (`ulimit -f`) the program is not ended by the
// limit's signal: the ranged road's preallocation fails with "File too
// large", the single stream then meets the same limit, and the command
// answers that with nothing left behind.
TEST(DownloadUnderAFileSizeLimit, AnswersAnErrorAndLeavesNothing) {
  const std::string data = test_support::blob(20 * 1024 * 1024);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, data); });
  test_support::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path target = dir / "dl" / "big.bin";
  fs::create_directories(home);
  platform::SpawnOptions o;
  o.stdin_mode = platform::StdinMode::Pipe;
  o.unset_env = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VELMORA_LOG", "DISPLAY", "WAYLAND_DISPLAY"};
  o.set_env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}, {"TMPDIR", home.string()}};
  // The shell sets a limit of 10 MiB, then becomes the harness.
  auto harness = platform::Process::spawn({"sh", "-c", "ulimit -f 10240 && exec \"$0\"", INVOKE_EXE}, std::move(o));
  ASSERT_TRUE(harness) << harness.error();
  const Json request = {{"command", "download_file"},
                        {"args", {{"url", server.url("/big.bin")}, {"filePath", target.string()}}},
                        {"id", 1}};
  harness->write_stdin(request.dump() + "\n");
  harness->close_stdin();
  const auto status = harness->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the harness did not end";
  EXPECT_EQ(status->describe(), "exit code 0") << harness->stderr_text();
  std::string reply;
  std::istringstream lines(harness->stdout_text());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(R"({"event":)", 0) != 0) reply = line;
  EXPECT_EQ(reply, R"({"error":"Failed to write chunk: File too large","id":1})");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
  const fs::path folder = target.parent_path() / ".big.bin.velmora-part";
  EXPECT_FALSE(fs::exists(folder));
  const std::string log = test_support::read_file(home / ".local/share/co.velmora.desktop/velmora.log");
  // The part is written through the folder's descriptor ("/proc/<pid>/fd/<n>/download.part").
  EXPECT_NE(log.find("Ranged download failed, falling back to single stream: preallocate /proc/"), std::string::npos)
      << log;
  EXPECT_NE(log.find("/download.part: File too large"), std::string::npos)
      << log;
}

// The length of a media file by FFprobe, -1 when it does not read.
double media_seconds(const fs::path& file) {
  auto r = platform::run_captured({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                   file.string()},
                                  {}, std::chrono::seconds(30));
  if (!r || !r->status.success()) return -1;
  try {
    return std::stod(r->stdout_text);
  } catch (...) {
    return -1;
  }
}

// What a run killed outright leaves (its own folder beside the target, with
// a part in it) is taken up by the next run of the same target, which
// writes the whole file again and leaves nothing; and a disk that fills at
// any point of a file download fails with the cause, leaving nothing.
TEST_F(DownloadCommands, FileDownloadsAfterAKilledRunOrOntoAFullDisk) {
  test_support::SmallTmpfs disk(dir_.path() / "out", 24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  struct Writer {
    const char* command;
    std::string path, file, left_name;
  } writers[] = {
      {"download_file", "/small.bin", "small.bin", "download.part"},
      {"download_file", "/big.bin", "big.bin", "download.part"},
      {"download_file", "/av/index.m3u8", "by-file.mp4", "by-file.partial.mp4"},
      {"download_m3u8_video", "/av/index.m3u8", "muxed.mp4", "muxed.partial.mp4"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(std::string(w.command) + " " + w.path);
    const fs::path target = out(w.file);
    const fs::path left = target.parent_path() / ("." + w.file + ".velmora-part");
    fs::create_directory(left);
    ::chmod(left.c_str(), 0700);
    test_support::write_file(left / w.left_name, "what a killed run wrote");
    Json got = call(w.command, {{"url", server_.url(w.path)}, {"filePath", target.string()}});
    EXPECT_EQ(got.dump(), R"({"ok":null})");
    if (w.file.ends_with(".mp4")) {
      EXPECT_EQ(stream_kinds(target), "video,audio");
    } else {
      EXPECT_TRUE(test_support::read_file(target) == test_support::read_file(media_->path() / w.path.substr(1)));
    }
    EXPECT_FALSE(fs::exists(left));
    fs::remove(target);
  }
  const std::size_t big = 17 << 20;
  for (std::size_t room : {std::size_t{16} << 10, big / 2, big - (1 << 20)}) {
    SCOPED_TRACE("room " + std::to_string(room));
    disk.leave_free(room);
    Json got = call("download_file", {{"url", server_.url("/big.bin")}, {"filePath", out("big.bin")}});
    ASSERT_TRUE(got.contains("error")) << got.dump();
    EXPECT_NE(got["error"].get<std::string>().find("No space left on device"), std::string::npos) << got.dump();
    EXPECT_FALSE(fs::exists(out("big.bin")));
  }
  EXPECT_TRUE(no_partials());
}

// A stream of ten one-second segments whose server cannot give some of
// them: FFmpeg skips what answers 404, says "Failed to open segment N of
// playlist M" and exits 0, and a segment cut short just ends early. Either
// way the result is no whole download: it fails, and nothing is left. The
// full disk is one more row. Both commands that save a playlist, and the
// separated streams.
TEST_F(DownloadCommands, HlsWithMissingPiecesOrAFullDiskFails) {
  test_support::SmallTmpfs disk(dir_.path() / "out", 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  auto segments = [](int first, int last) {
    std::set<std::string> out;
    for (int i = first; i <= last; ++i) out.insert("/long/index" + std::to_string(i) + ".ts");
    return out;
  };
  struct Case {
    const char* name;
    std::set<std::string> missing, cut, empty;
    bool full = false;
    const char* error;  // empty: success
  } cases[] = {
      {"whole", {}, {}, {}, false, ""},
      {"segments 4-6 answer 404", segments(4, 6), {}, {}, false, "Failed to open segment 4 of playlist "},
      {"the last three answer 404", segments(7, 9), {}, {}, false, "Failed to open segment 7 of playlist "},
      {"the first answers 404", segments(0, 0), {}, {}, false, "Failed to open segment 0 of playlist "},
      {"segments 3-9 cut in half", {}, segments(3, 9), {}, false, "Stream ends prematurely at "},
      // Nothing in FFmpeg's report: only the playlist's own length shows it.
      {"the last three are empty", {}, {}, segments(7, 9), false, "the written file lasts "},
      {"the disk fills", {}, {}, {}, true, "No space left on device"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* command : {"download_m3u8_video", "download_file", "download_separated_hls_video"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + command);
      set_missing(c.missing, c.cut, c.empty);
      if (c.full) disk.leave_free(64 << 10);
      else disk.leave_free(8 << 20);
      const std::string file = out("s" + std::to_string(n++) + ".mp4");
      Json args = {{"filePath", file}};
      if (std::string(command) == "download_separated_hls_video") {
        // The video's missing pieces only: a whole join and a full disk are
        // HlsStreamsAreSavedWhole's and HlsDownloadsOntoAFullDiskFailWithTheCause's.
        if (c.full || std::string(c.error).empty()) continue;
        args["videoUrl"] = server_.url("/long/index.m3u8");
        args["audioUrl"] = server_.url("/a/index.m3u8");
      } else {
        args["url"] = server_.url("/long/index.m3u8");
      }
      Json got = call(command, args);
      if (std::string(c.error).empty()) {
        EXPECT_EQ(got.dump(), R"({"ok":null})");
        EXPECT_NEAR(media_seconds(file), 10.0, 0.5);
      } else {
        EXPECT_TRUE(got.contains("error")) << got.dump().substr(0, 300);
        if (!got.contains("error")) continue;
        EXPECT_NE(got["error"].get<std::string>().find(c.error), std::string::npos) << got.dump().substr(0, 400);
        EXPECT_FALSE(fs::exists(file));
      }
    }
  }
  set_missing({});
  EXPECT_TRUE(no_partials());
}

// Every name a download writes, planted by another local user in a folder
// both can write (sticky like /tmp, or not, where the kernel's link
// protections never apply), under either umask: a 0666 file of theirs made
// first, or a link to a file of the user's swapped in once the name is
// opened. The names are those earlier versions wrote beside the target
// and the download's own folder. The download succeeds, the user's file is
// untouched, theirs are never written, and the result is the user's own
// file with the user's mode, holding what the server sent.
TEST_F(DownloadCommands, PlantedNamesAreNeverWrittenThrough) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Writer {
    const char* name;
    const char* command;
    std::string path;  // on the server
    std::string file;
    std::vector<std::string> names;
  } writers[] = {
      {"download_file, one stream", "download_file", "/small.bin", "out.bin", {"out.bin.part", "out.bin.part.validator", ".out.bin.velmora-part/"}},
      {"download_file, ranges", "download_file", "/big.bin", "big.bin", {"big.bin.part", ".big.bin.velmora-part/"}},
      {"download_file of a playlist", "download_file", "/av/index.m3u8", "out.mp4", {"out.partial.mp4", ".out.mp4.velmora-part/"}},
      {"download_m3u8_video", "download_m3u8_video", "/av/index.m3u8", "out.mp4", {"out.partial.mp4", ".out.mp4.velmora-part/"}},
  };
  const fs::path precious = dir_.path() / "precious.txt";
  const std::string words = "the user's own words\n";
  test_support::write_file(precious, words);
  ::chmod(precious.c_str(), 0600);
  for (const auto& kind : {std::pair<const char*, mode_t>{"sticky 1777", 01777}, {"not sticky 0777", 0777}})
    for (mode_t mask : {mode_t{0}, mode_t{022}})
      for (auto plant : {test_support::Plant::File, test_support::Plant::Link})
        for (const auto& w : writers) {
          SCOPED_TRACE(std::string(w.name) + ", " + kind.first + ", umask " + (mask ? "022" : "000") + ", " +
                       test_support::plant_name(plant));
          test_support::PassableDir shared;
          ::chmod(shared.path().c_str(), kind.second);
          const fs::path target = shared / w.file;
          Json got;
          {
            test_support::ScopedUmask umask(mask);
            test_support::NamePlanter planter(plant, shared.path(), w.names, precious);
            ASSERT_TRUE(planter.ready()) << planter.why();
            got = call(w.command, {{"url", server_.url(w.path)}, {"filePath", target.string()}});
          }
          EXPECT_EQ(test_support::read_file(precious), words);
          ASSERT_EQ(got.dump(), R"({"ok":null})");
          struct stat st {};
          ASSERT_EQ(::lstat(target.c_str(), &st), 0);
          EXPECT_TRUE(S_ISREG(st.st_mode));
          EXPECT_EQ(st.st_uid, ::geteuid());
          EXPECT_EQ(st.st_nlink, 1u);
          EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
          if (w.file.ends_with(".mp4")) {
            EXPECT_EQ(stream_kinds(target), "video,audio");
          } else {
            EXPECT_TRUE(test_support::read_file(target) == test_support::read_file(media_->path() / w.path.substr(1)));
          }
          for (const auto& e : fs::directory_iterator(shared.path())) {
            struct stat left {};
            ::lstat(e.path().c_str(), &left);
            if (e.path() == target) continue;
            EXPECT_NE(left.st_uid, ::geteuid()) << e.path() << " is ours and was left";
            if (S_ISREG(left.st_mode)) {
              EXPECT_EQ(left.st_size, 0) << e.path() << " of theirs was written";
            }
          }
        }
}

// A target another user made first is not taken for a finished download.
TEST_F(DownloadCommands, ATargetAnotherUserMadeIsNoDownloadOfOurs) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  ::chmod(shared.path().c_str(), 01777);
  const fs::path precious = dir_.path() / "precious.txt";
  test_support::write_file(precious, "x");
  for (const char* command : {"download_file", "download_m3u8_video"}) {
    SCOPED_TRACE(command);
    const fs::path target = shared / (std::string(command) + ".mp4");
    test_support::NamePlanter planter(test_support::Plant::File, shared.path(), {target.filename().string()}, precious);
    ASSERT_TRUE(planter.ready()) << planter.why();
    Json got = call(command, {{"url", server_.url("/av/index.m3u8")}, {"filePath", target.string()}});
    ASSERT_TRUE(got.contains("error")) << got.dump();
    EXPECT_NE(got["error"].get<std::string>().find("belongs to another user"), std::string::npos) << got.dump();
    EXPECT_EQ(fs::file_size(target), 0u);
  }
}

}  // namespace

namespace {

// A media playlist that grows while it is read, over the ten one-second
// segments of "/long": `first_count` listed at the first reading, one more
// every `step`, and the end marker once all ten are there. With a
// `window`, only the last that many stay listed (a live stream's sliding
// window); `segment_delay` holds each segment back.
struct GrowingPlaylist {
  std::string type_line;  // "#EXT-X-PLAYLIST-TYPE:EVENT\n" or nothing
  std::size_t first_count = 5;
  std::size_t window = 0;  // 0: every segment stays listed
  std::chrono::milliseconds step{250};
  std::chrono::milliseconds segment_delay{0};
};

}  // namespace

// A playlist without its end marker (live, or an EVENT) is read from its
// first segment and held to every segment it listed while FFmpeg ran: the
// result is the whole programme, or an error when FFmpeg fell behind a
// sliding window and dropped segments. Segments of one second keep the
// runs to seconds.
TEST_F(DownloadCommands, AGrowingPlaylistIsSavedFromItsFirstSegment) {
  std::vector<std::string> lengths;
  {
    std::istringstream vod(test_support::read_file(media_->path() / "long" / "index.m3u8"));
    for (std::string line; std::getline(vod, line);)
      if (line.starts_with("#EXTINF:")) lengths.push_back(line);
  }
  ASSERT_EQ(lengths.size(), 10u);
  struct Case {
    std::string name;
    GrowingPlaylist playlist;
    std::string error;  // empty: the whole ten seconds are saved
  } cases[] = {
      {"an event", {"#EXT-X-PLAYLIST-TYPE:EVENT\n"}, ""},
      {"a live stream", {""}, ""},
      {"a sliding window FFmpeg falls behind", {"", 4, 4, std::chrono::milliseconds(250), std::chrono::seconds(1)},
       "FFmpeg failed to download HLS video: skipping "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> first_reading;
    HttpServer live([&](const HttpRequest& req, HttpConnection& conn) {
      if (req.path.starts_with("/long/")) {
        conn.wait(c.playlist.segment_delay);
        return (void)test_support::serve_bytes(req, conn, test_support::read_file(media_->path() / req.path.substr(1)));
      }
      std::size_t listed = 0;
      {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!first_reading) first_reading = now;
        listed = std::min<std::size_t>(10, c.playlist.first_count + (now - *first_reading) / c.playlist.step);
      }
      const std::size_t from = c.playlist.window && listed > c.playlist.window ? listed - c.playlist.window : 0;
      std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n" + c.playlist.type_line +
                         "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(from) + "\n";
      for (std::size_t i = from; i < listed; ++i) text += lengths[i] + "\n/long/index" + std::to_string(i) + ".ts\n";
      if (listed == 10) text += "#EXT-X-ENDLIST\n";
      conn.respond(200, text, {{"Content-Type", "application/vnd.apple.mpegurl"}});
    });
    for (const char* command : {"download_m3u8_video", "download_file"}) {
      SCOPED_TRACE(command);
      {
        std::lock_guard lock(mutex);
        first_reading.reset();
      }
      const std::string file = out("live" + std::to_string(n++) + ".mp4");
      Json got = call(command, {{"url", live.url("/live.m3u8")}, {"filePath", file}});
      if (c.error.empty()) {
        EXPECT_EQ(got.dump(), R"({"ok":null})");
        EXPECT_NEAR(media_seconds(file), 10.0, 0.5);
      } else {
        ASSERT_TRUE(got.contains("error")) << got.dump().substr(0, 300);
        EXPECT_NE(got["error"].get<std::string>().find(c.error), std::string::npos) << got.dump().substr(0, 400);
        EXPECT_FALSE(fs::exists(file));
      }
    }
  }
  EXPECT_TRUE(no_partials());
}

// FFmpeg connects on its own: an address on a loopback port that another
// local user listens on is refused before FFmpeg starts, on every road that
// hands it one (a playlist's own address, one a playlist of ours names, a
// timeline's web source), with the text the program's own client gives, and
// that user's listener hears nothing of it.
TEST_F(DownloadCommands, NoAddressOfAnotherUsersListenerReachesFFmpeg) {
  test_support::ForeignListener nobody(AF_INET, 0, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n#EXTM3U");
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nobody.port());
  const std::string refusal = "the listener at 127.0.0.1:" + std::to_string(nobody.port()) + " is not this user's";
  test_support::write_file(media_->path() / "names-theirs.m3u8",
                           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + theirs + "/v.m3u8?token=SECRET1\n");
  fs::create_directories(out(""));
  const Json item = {{"type", "video"}, {"src", theirs + "/clip.mp4?token=SECRET3"}, {"fromSeconds", 0},
                     {"durationSeconds", 1}, {"startFromSeconds", 0}};
  struct Road {
    std::string command;
    Json args;
  } roads[] = {
      {"download_file", {{"url", theirs + "/f.bin?token=SECRET0"}, {"filePath", out("f.bin")}}},
      {"download_m3u8_video", {{"url", theirs + "/index.m3u8?token=SECRET2"}, {"filePath", out("a.mp4")}}},
      {"download_m3u8_video", {{"url", server_.url("/names-theirs.m3u8")}, {"filePath", out("b.mp4")}}},
      {"download_file", {{"url", theirs + "/index.m3u8?token=SECRET4"}, {"filePath", out("c.mp4")}}},
      {"download_separated_hls_video",
       {{"videoUrl", theirs + "/v.m3u8?token=SECRET5"}, {"audioUrl", server_.url("/a/index.m3u8")},
        {"filePath", out("d.mp4")}}},
      {"export_timeline",
       {{"fps", 10}, {"compositionWidth", 160}, {"compositionHeight", 120}, {"items", {item}},
        {"outputDir", out("")}, {"outputFileName", "t.mp4"}}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.command + " " + road.args.dump());
    Json got = call(road.command, road.args);
    ASSERT_TRUE(got.contains("error")) << got.dump().substr(0, 400);
    EXPECT_NE(got["error"].get<std::string>().find(refusal), std::string::npos) << got.dump().substr(0, 400);
  }
  EXPECT_EQ(nobody.stop(), "");
  EXPECT_TRUE(no_partials());
}
