// Every command that writes a file the interface names reads that name by
// one rule: "file:/abs" and "file:rel" (FFmpeg's form), a relative path and
// an absolute one. Each command, through the application's real dispatch,
// writes the file where the rule says and answers that place (the download
// commands answer null and are judged by the file alone).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/generated_media.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Where a relative name lies for a command.
enum class Base { VideoFolder, WorkingFolder, DownloadFolder };
// What a command answers on success: the file's path, null, or a list of
// the paths of the files it wrote (named by the command, in the folder).
enum class Answer { Path, Null, List };

struct Row {
  const char* command;
  Base base;
  Answer answer;
  // True when the given text names the folder the command writes `leaf` into.
  bool folder = false;
  std::function<Json(const std::string& given, const std::string& leaf)> args;
};

// The folder of the working directory, set for one test and put back.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

}  // namespace

TEST(OutputPaths, EveryWritingCommandFollowsTheOneRule) {
  test_support::TempDir t("velmora-output-paths");
  for (const char* d : {"videos", "abs", "work", "hls", "chunks"}) fs::create_directories(t / d);
  const fs::path video = t / "videos" / "v.mp4";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi",
                                        "-i", "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                        "aac", "-shortest", video.string()}));
  test_support::write_file(t / "videos" / "v.srt", "1\n00:00:00,000 --> 00:00:01,500\nHello\n");
  ASSERT_TRUE(test_support::make_media({"-i", video.string(), "-c", "copy", "-f", "hls", "-hls_time", "1",
                                        "-hls_playlist_type", "vod", (t / "hls" / "index.m3u8").string()}));
  for (const char* c : {"c1.mp4", "c2.mp4"})
    ASSERT_TRUE(test_support::make_media({"-i", video.string(), "-c", "copy", (t / "chunks" / c).string()}));
  const std::string media = test_support::read_file(video);

  // Files and the HLS stream on 127.0.0.1.
  test_support::HttpServer site([&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
    if (req.path == "/v.mp4") return test_support::serve_bytes(req, conn, media);
    const fs::path file = t / "hls" / fs::path(req.path).filename();
    if (req.path.rfind("/hls/", 0) == 0 && fs::is_regular_file(file))
      return test_support::serve_bytes(req, conn, test_support::read_file(file));
    conn.respond(404, "");
  });

  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(t / "home"));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  ASSERT_TRUE(headless.app().create_window("main", {}));
  // A stand-in yt-dlp copies the video to the name after "-o".
  const fs::path data = *headless.app().path().app_data_dir();
  fs::create_directories(data / "libs");
  test_support::write_file(data / "libs" / "deno", "#!/bin/sh\necho deno 1\n");
  test_support::write_file(data / "libs" / "yt-dlp",
                           "#!/bin/sh\ncase \" $* \" in *' --help '*) exit 2;; *' --version '*) echo 2025.01.01; exit 0;; esac\n"
                           "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                           "[ -n \"$out\" ] && mkdir -p \"$(dirname \"$out\")\" && cp '" + video.string() + "' \"$out\"\n");
  for (const char* p : {"deno", "yt-dlp"}) fs::permissions(data / "libs" / p, fs::perms::owner_all);
  auto call = [&](const std::string& command, Json args) {
    return test_support::call_command(headless.app(), command, std::move(args), std::chrono::seconds(120));
  };
  const Json download_folder = call("get_download_folder_path", Json::object());
  ASSERT_TRUE(download_folder.contains("ok")) << download_folder.dump();

  const std::string v = video.string();
  const std::vector<Row> rows = {
      {"compress_video", Base::VideoFolder, Answer::Path, false,
       [&](const std::string& g, const std::string&) {
         return Json{{"videoPath", v}, {"outputPath", g}, {"onlyCompress", true}};
       }},
      {"burn_subtitles", Base::VideoFolder, Answer::Path, false,
       [&](const std::string& g, const std::string&) {
         return Json{{"videoPath", v},
                     {"subtitlePath", (t / "videos" / "v.srt").string()},
                     {"outputPath", g},
                     {"options", {{"isAudio", false}}}};
       }},
      {"download_file", Base::WorkingFolder, Answer::Null, false,
       [&](const std::string& g, const std::string&) {
         return Json{{"url", site.url("/v.mp4")}, {"filePath", g}, {"headers", nullptr}};
       }},
      {"download_m3u8_video", Base::WorkingFolder, Answer::Null, false,
       [&](const std::string& g, const std::string&) {
         return Json{{"url", site.url("/hls/index.m3u8")}, {"filePath", g}};
       }},
      {"ytdlp_download_with_cookies", Base::DownloadFolder, Answer::Path, false,
       [&](const std::string& g, const std::string&) {
         return Json{{"url", "https://www.bilibili.com/video/BVpaths00001"},
                     {"outputPath", g},
                     {"cookiesFile", nullptr},
                     {"quality", nullptr}};
       }},
      {"ytdlp_download_video", Base::DownloadFolder, Answer::Path, false,
       [&](const std::string& g, const std::string&) {
         return Json{{"options", {{"url", "https://www.bilibili.com/video/BVpaths00002"}, {"output_path", g}, {"audio_only", false}}}};
       }},
      {"merge_recording_chunks", Base::WorkingFolder, Answer::Path, false,
       [&](const std::string& g, const std::string&) {
         return Json{{"chunkPaths", {(t / "chunks" / "c1.mp4").string(), (t / "chunks" / "c2.mp4").string()}},
                     {"outputPath", g}};
       }},
      // The folder is given, the file name apart (or chosen by the command).
      {"ytdlp_batch_download", Base::WorkingFolder, Answer::List, true,
       [&](const std::string& g, const std::string&) {
         return Json{{"urls", {"https://www.bilibili.com/video/BVpaths00003"}},
                     {"outputDir", g},
                     {"cookiesFile", nullptr},
                     {"concurrency", 1}};
       }},
      {"export_video_segments", Base::WorkingFolder, Answer::Path, true,
       [&](const std::string& g, const std::string& leaf) {
         return Json{{"videoPath", v}, {"segments", {{{"start", 0}, {"end", 1}}}}, {"outputFileName", leaf}, {"outputDir", g}};
       }},
  };

  const WorkingFolder in_work(t / "work");
  const fs::path abs = t / "abs";
  for (const auto& row : rows) {
    const fs::path base = row.base == Base::VideoFolder    ? t / "videos"
                          : row.base == Base::WorkingFolder ? t / "work"
                                                            : fs::path(download_folder["ok"]["path"].get<std::string>());
    const std::string stem = row.command;
    // The four forms: the text given and where the file must be.
    struct Form {
      const char* what;
      std::string given;
      fs::path file;
    };
    std::vector<Form> forms;
    if (row.folder) {
      const std::string sub = stem + "_dir";
      fs::create_directories(abs / (sub + "1"));
      fs::create_directories(abs / (sub + "4"));
      fs::create_directories(base / (sub + "2"));
      fs::create_directories(base / (sub + "3"));
      forms = {{"file:/abs", "file:" + (abs / (sub + "1")).string(), abs / (sub + "1") / "out.mp4"},
               {"file:rel", "file:" + sub + "2", base / (sub + "2") / "out.mp4"},
               {"relative", sub + "3", base / (sub + "3") / "out.mp4"},
               {"absolute", (abs / (sub + "4")).string(), abs / (sub + "4") / "out.mp4"}};
    } else {
      forms = {{"file:/abs", "file:" + (abs / (stem + "_1.mp4")).string(), abs / (stem + "_1.mp4")},
               {"file:rel", "file:" + stem + "_2.mp4", base / (stem + "_2.mp4")},
               {"relative", stem + "_3.mp4", base / (stem + "_3.mp4")},
               {"absolute", (abs / (stem + "_4.mp4")).string(), abs / (stem + "_4.mp4")}};
    }
    for (const auto& f : forms) {
      SCOPED_TRACE(std::string(row.command) + " with " + f.what + " " + f.given);
      const Json reply = call(row.command, row.args(f.given, "out.mp4"));
      ASSERT_TRUE(reply.contains("ok")) << reply.dump();
      fs::path written = f.file;
      if (row.answer == Answer::Path) {
        EXPECT_EQ(reply["ok"], f.file.string());
      } else if (row.answer == Answer::List) {
        ASSERT_EQ(reply["ok"].size(), 1u) << reply.dump();
        written = reply["ok"][0].get<std::string>();
        EXPECT_EQ(written.parent_path(), f.file.parent_path()) << reply.dump();
      } else {
        EXPECT_TRUE(reply["ok"].is_null()) << reply.dump();
      }
      EXPECT_TRUE(test_support::media_duration(written.string()).has_value()) << "no media at " << written;
    }
    // Nothing was written under a name that keeps "file:" as a folder.
    for (const auto& place : {base, t / "work", abs})
      EXPECT_FALSE(fs::exists(place / "file:")) << place;
  }
}
