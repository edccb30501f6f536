// The tool runtime's commands end to end: the interface's JSON in, through
// the application's real invoke handler and command table on the headless
// shell, the exact JSON reply out, with the real FFmpeg and FFprobe on media
// generated here. Afterwards no child process of ours is left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "test_util.h"
#include "support/processes.h"

using namespace ffmpeg_test;
using Json = nlohmann::ordered_json;

namespace {

// Every process this test process started and has not let go (zombies
// included; the job supervisor stands for what runs under it).
std::vector<std::string> child_pids() {
  std::vector<std::string> out;
  for (pid_t pid : test_support::started_processes()) out.push_back(std::to_string(pid));
  return out;
}

class ToolCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v",
                            "libx264", "-preset", "ultrafast", (*dir_ / "video only.mp4").string()}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1.5", "-c:a", "aac",
                            (*dir_ / "audio.m4a").string()}));
    // A container with a subtitle stream only: neither audio nor video.
    write_file(*dir_ / "cues.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    ASSERT_TRUE(make_media({"-i", (*dir_ / "cues.srt").string(), "-c:s", "srt",
                            (*dir_ / "subtitles only.mkv").string()}));
    write_file(*dir_ / "empty.mp4", "");
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ::unsetenv("VELM_FFMPEG_PATH");
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(*dir_ / "home"));
    // No gate: every caller is the application's own page here.
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  void TearDown() override {
    headless_.reset();
    ::unsetenv("VELM_FFMPEG_PATH");
    EXPECT_TRUE(eventually([] { return child_pids().empty(); }));
  }

  // The reply as the invoke harness writes it: {"ok": value} or {"error": text}.
  Json call(const std::string& command, Json args = Json::object()) {
    auto reply = headless_->app()
                     .invoke(shell::InvokeMessage::from_wire(command, std::move(args)))
                     .wait_for(std::chrono::seconds(120));
    if (!reply) return Json{{"error", "no reply"}};
    if (*reply) return Json{{"ok", (*reply)->value()}};
    return Json{{"error", reply->error()}};
  }
  static std::string media(const std::string& name) { return (*dir_ / name).string(); }

  std::optional<shell::HeadlessApp> headless_;
  static TempDir* dir_;
};
TempDir* ToolCommands::dir_ = nullptr;

}  // namespace

TEST_F(ToolCommands, AvailabilityAnswersBooleansAndFalseWhenFfmpegIsMissing) {
  EXPECT_EQ(call("check_ffmpeg_installed").dump(), R"({"ok":true})");
  EXPECT_EQ(call("check_ffprobe_installed").dump(), R"({"ok":true})");
  // The override is the only FFmpeg looked at: pointing it at nothing is "missing".
  ::setenv("VELM_FFMPEG_PATH", media("no such ffmpeg").c_str(), 1);
  EXPECT_EQ(call("check_ffmpeg_installed").dump(), R"({"ok":false})");
}

TEST_F(ToolCommands, ProbeCommandsAnswerTheirJsonForms) {
  struct Case {
    std::string command, file;
    std::string want;  // the exact reply, or a prefix of the error text ending in "..."
  } cases[] = {
      {"check_audio_stream", "audio.m4a", R"({"ok":true})"},
      {"check_audio_stream", "video only.mp4", R"({"ok":false})"},
      {"check_audio_stream", "subtitles only.mkv", R"({"ok":false})"},
      {"check_audio_stream", "empty.mp4", "Failed to execute FFprobe: FFprobe error: ..."},
      {"get_media_duration", "empty.mp4", "FFprobe error: ..."},
      {"get_media_duration", "missing.mp4", "FFprobe error: ..."},
      {"get_media_duration", "", "FFprobe error: ..."},
  };
  for (const auto& c : cases) {
    Json got = call(c.command, {{"filePath", media(c.file)}});
    if (c.want.ends_with("...")) {
      ASSERT_TRUE(got.contains("error")) << c.command << " " << c.file << " " << got.dump();
      EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.command << " " << c.file << " " << got.dump();
    } else {
      EXPECT_EQ(got.dump(), c.want) << c.command << " " << c.file;
    }
  }
  // The duration is a JSON number of seconds.
  Json duration = call("get_media_duration", {{"filePath", media("video only.mp4")}});
  ASSERT_TRUE(duration.contains("ok")) << duration.dump();
  ASSERT_TRUE(duration["ok"].is_number_float()) << duration.dump();
  EXPECT_NEAR(duration["ok"].get<double>(), 2.0, 0.05);
}

TEST_F(ToolCommands, DiagnosticsReportIsOneText) {
  Json got = call("debug_ffprobe", {{"filePath", media("audio.m4a")}});
  ASSERT_TRUE(got.contains("ok") && got["ok"].is_string()) << got.dump();
  const std::string report = got["ok"];
  EXPECT_TRUE(report.starts_with("文件路径: " + media("audio.m4a") + "\n路径格式检查:\n  ⚠️ 路径包含正斜杠 (/)\n"))
      << report;
  EXPECT_NE(report.find("\n✅ 目标文件存在\n✅ 文件内容可读取\n✅ 系统命令获取时长: 1."), std::string::npos)
      << report;
  EXPECT_NE(report.back(), '\n');
}

TEST_F(ToolCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  for (const char* command : {"get_media_duration", "check_audio_stream", "debug_ffprobe"}) {
    Json missing = call(command);
    ASSERT_TRUE(missing.contains("error")) << command;
    EXPECT_EQ(missing["error"], std::string("invalid args `filePath` for command `") + command +
                                    "`: command " + command + " missing required key filePath");
    Json wrong = call(command, {{"filePath", 7}});
    ASSERT_TRUE(wrong.contains("error")) << command;
    EXPECT_TRUE(wrong["error"].get<std::string>().starts_with(
        std::string("invalid args `filePath` for command `") + command + "`: "))
        << wrong.dump();
  }
}
