// Every command that reads a file the interface names, or hands it to a tool,
// given a FIFO without a writer, a folder and a device instead: each answers
// with an error at once, through the application's real dispatch, instead of
// sitting in open() or in FFmpeg until some time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "app_core/managed_states.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// How a row's answer must read: the one rule's text for a FIFO or a device,
// or any error in the command's own words (commands that refused such paths
// before), or just an answer, or no answer at all (null) for a command that
// has no errors of its own. Commands that read a picture refuse a folder
// with the rule's text too.
enum class Expect { Rule, RuleFolderToo, AnyError, AnyReply, Null };

struct Row {
  const char* command;
  std::function<Json(const std::string& path, const std::string& regular)> args;
  Expect expect = Expect::Rule;
};

std::vector<Row> rows() {
  const Json burn_options = {{"isAudio", false}};
  return {
      {"get_media_duration", [](auto& p, auto&) { return Json{{"filePath", p}}; }, Expect::AnyError},
      {"check_audio_stream", [](auto& p, auto&) { return Json{{"filePath", p}}; }, Expect::AnyError},
      // A report of its checks, never an error.
      {"debug_ffprobe", [](auto& p, auto&) { return Json{{"filePath", p}}; }, Expect::AnyReply},
      {"file_fingerprint", [](auto& p, auto&) { return Json{{"path", p}}; }, Expect::AnyError},
      {"read_text_file", [](auto& p, auto&) { return Json{{"path", p}}; }, Expect::AnyError},
      {"parse_claude_code_jsonl", [](auto& p, auto&) { return Json{{"path", p}}; }, Expect::AnyError},
      {"generate_batch_screenshots", [](auto& p, auto&) { return Json{{"videoPath", p}, {"timestamps", {0.5}}}; }},
      {"generate_video_thumbnail", [](auto& p, auto&) { return Json{{"videoPath", p}, {"timestampSeconds", 0.5}}; }},
      {"file_put_to_url",
       [](auto& p, auto&) { return Json{{"filePath", p}, {"uploadUrl", "http://127.0.0.1:9/up"}}; }},
      {"file_put_to_r2",
       [](auto& p, auto&) { return Json{{"taskId", "t"}, {"path", p}, {"uploadUrl", "http://127.0.0.1:9/up"}}; }},
      {"stt_transcribe", [](auto& p, auto&) { return Json{{"filePath", p}}; }},
      {"local_batch_file_sha256", [](auto& p, auto&) { return Json{{"path", p}}; }, Expect::AnyError},
      {"local_batch_source_meta", [](auto& p, auto&) { return Json{{"path", p}}; }, Expect::AnyError},
      {"local_batch_media_recorded_at", [](auto& p, auto&) { return Json{{"path", p}}; }, Expect::Null},
      {"local_batch_diarize", [](auto& p, auto&) { return Json{{"path", p}}; }},
      {"merge_videos", [](auto& p, auto& r) { return Json{{"videoPaths", {r, p}}, {"outputFileName", "m.mp4"}}; }},
      {"export_video_segments",
       [](auto& p, auto&) {
         return Json{{"videoPath", p}, {"segments", {{{"start", 0.0}, {"end", 1.0}}}}, {"outputFileName", "s.mp4"}};
       }},
      {"export_timeline",
       [](auto& p, auto&) {
         return Json{{"fps", 25},
                     {"compositionWidth", 64},
                     {"compositionHeight", 48},
                     {"items",
                      {{{"type", "video"}, {"src", p}, {"fromSeconds", 0}, {"durationSeconds", 1},
                        {"startFromSeconds", 0}, {"playbackRate", nullptr}, {"decibelAdjustment", nullptr},
                        {"includeAudio", nullptr}}}},
                     {"outputFileName", "t.mp4"}};
       }},
      {"transcode_audio",
       [](auto& p, auto&) { return Json{{"audioPath", p}, {"outputFileName", "a.m4a"}, {"tempoRate", 1.0}}; }},
      {"extract_audio", [](auto& p, auto&) { return Json{{"videoPath", p}}; }},
      {"burn_subtitles",
       [burn_options](auto& p, auto& r) {
         return Json{{"videoPath", p}, {"subtitlePath", r}, {"outputPath", r + ".out.mp4"}, {"options", burn_options}};
       }},
      // The subtitle file is the odd one: the video is a real file.
      {"burn_subtitles",
       [burn_options](auto& p, auto& r) {
         return Json{{"videoPath", r}, {"subtitlePath", p}, {"outputPath", r + ".out.mp4"}, {"options", burn_options}};
       }},
      {"compress_video",
       [](auto& p, auto& r) { return Json{{"videoPath", p}, {"outputPath", r + ".small.mp4"}, {"onlyCompress", true}}; }},
      {"transcode_video", [](auto& p, auto&) { return Json{{"videoPath", p}}; }},
      {"generate_subtitle_preview_frame",
       [burn_options](auto& p, auto&) {
         return Json{{"videoPath", p}, {"assContent", "[Script Info]\n"}, {"timestampSec", 0.5}, {"options", burn_options}};
       }},
      {"detect_slide_transitions", [](auto& p, auto&) { return Json{{"videoPath", p}, {"config", Json::object()}}; },
       Expect::AnyError},
      {"extract_video_subtitles", [](auto& p, auto&) { return Json{{"videoPath", p}, {"config", Json::object()}}; }},
      {"ocr_image", [](auto& p, auto&) { return Json{{"imagePath", p}, {"languages", Json::array()}}; },
       Expect::RuleFolderToo},
      // Filed for the media server: refused before any address is made.
      {"register_local_file", [](auto& p, auto&) { return Json{{"filePath", p}}; }},
      {"ytdlp_get_video_info",
       [](auto& p, auto&) { return Json{{"url", "http://127.0.0.1:9/v"}, {"cookiesFile", p}}; }, Expect::AnyError},
  };
}

}  // namespace

TEST(InputPaths, FifoFolderAndDeviceAreRefusedAtOnce) {
  test_support::TempDir t("velmora-input-paths");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(t / "home"));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  // The media server's states, as the windowed face keeps them (no server
  // running: files go to the `localfile` scheme).
  headless.app().manage(std::make_shared<app_core::LocalFileMap>());
  headless.app().manage(std::make_shared<app_core::LocalServerState>());

  const fs::path fifo = t / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = t / "folder.mp4";
  fs::create_directories(folder);
  const fs::path regular = t / "real.mp4";
  test_support::write_file(regular, "not really a video");
  const std::vector<std::string> odd = {fifo.string(), folder.string(), "/dev/zero", "/dev/null"};

  // All calls at once: a command that blocks cannot hide behind another.
  struct Pending {
    std::string what;
    std::string path;
    Expect expect;
    runtime::OneShot<shell::InvokeReply> reply;
  };
  std::vector<Pending> pending;
  for (const auto& row : rows()) {
    for (const auto& path : odd) {
      auto message = shell::InvokeMessage::from_wire(row.command, row.args(path, regular.string()));
      pending.push_back({std::string(row.command) + " " + message.args.dump(), path, row.expect,
                         headless.app().invoke(std::move(message))});
    }
  }
  // A generous watchdog, far above the milliseconds these take, far below
  // the minutes a blocked open or FFmpeg run would take.
  for (auto& p : pending) {
    const Json reply = test_support::reply_json(p.reply, std::chrono::seconds(30));
    ASSERT_NE(reply.dump(), R"({"error":"no reply"})") << p.what;
    // A folder fails at once in the command's own words (or, for the
    // recording date, is simply none).
    switch (p.path == folder.string() && p.expect == Expect::Rule ? Expect::AnyReply : p.expect) {
      case Expect::Rule:
      case Expect::RuleFolderToo:
        EXPECT_EQ(reply.value("error", std::string("(answered ok)")), "Not a regular file: " + p.path) << p.what;
        break;
      case Expect::AnyError:
        EXPECT_TRUE(reply.contains("error")) << p.what << " -> " << reply.dump();
        break;
      case Expect::AnyReply:
        break;
      case Expect::Null:
        EXPECT_EQ(reply, Json({{"ok", nullptr}})) << p.what;
        break;
    }
  }
}

// The commands that take the web view's asset address of a file (the whole
// path percent-encoded after "asset://localhost/" or
// "https://asset.localhost/") check the file it names: the address of a
// FIFO is refused at once, as the FIFO's own path is, instead of FFprobe
// waiting on it until its time limit.
TEST(InputPaths, AnAssetAddressIsCheckedAsTheFileItNames) {
  test_support::TempDir t("velmora-input-assets");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(t / "home"));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  ASSERT_TRUE(headless.app().create_window("main", {}));
  const fs::path fifo = t / "a pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string encoded;
  for (char c : fifo.string()) encoded += c == '/' ? std::string("%2F") : c == ' ' ? std::string("%20") : std::string(1, c);
  const struct {
    const char* command;
    std::function<Json(const std::string&)> args;
    bool rule;  // the one rule's text; else the command's own refusal
  } rows[] = {
      {"extract_video_subtitles", [](auto& p) { return Json{{"videoPath", p}, {"config", Json::object()}}; }, true},
      {"generate_batch_screenshots", [](auto& p) { return Json{{"videoPath", p}, {"timestamps", {0.5}}}; }, true},
      {"detect_slide_transitions", [](auto& p) { return Json{{"videoPath", p}, {"config", Json::object()}}; }, false},
  };
  for (const auto& address : {"asset://localhost/" + encoded, "https://asset.localhost/" + encoded}) {
    for (const auto& row : rows) {
      // Far below the 30 s FFprobe would wait on the FIFO.
      const Json reply = test_support::call_command(headless.app(), row.command, row.args(address), std::chrono::seconds(10));
      if (row.rule) {
        EXPECT_EQ(reply, (Json{{"error", "Not a regular file: " + address}})) << row.command << " " << address;
      } else {
        EXPECT_TRUE(reply.contains("error") && reply.dump() != R"({"error":"no reply"})") << row.command << " " << reply.dump();
      }
    }
  }
}
