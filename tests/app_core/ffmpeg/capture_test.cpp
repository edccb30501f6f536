// Screen-capture arguments, and a real two-second recording of an Xvfb display.
#include <gtest/gtest.h>

#include <random>

#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg/screen_capture_args.h"
#include "app_core/ffprobe_ops/probes.h"
#include "platform/path_search.h"
#include "test_util.h"

using namespace app_core::ffmpeg;
using app_core::screen_capture::RecordingConfig;
using namespace ffmpeg_test;
using namespace std::chrono_literals;

TEST(CaptureArgsTest, DefaultConfigRecordsChunksWithTheMicrophone) {
  RecordingConfig config;
  auto args = build_screen_capture_args(config, "/rec/my videos/recording_20250101_120000_%03d.mp4", ":7");
  EXPECT_EQ(args, (std::vector<std::string>{
                      "-y", "-hide_banner", "-loglevel", "warning", "-f", "x11grab", "-framerate", "30",
                      "-i", ":7", "-f", "pulse", "-i", "default", "-c:v", "libx264", "-preset",
                      "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                      "-f", "segment", "-segment_time", "300", "-segment_format", "mp4",
                      "-reset_timestamps", "1", "/rec/my videos/recording_20250101_120000_%03d.mp4"}));
}

TEST(CaptureArgsTest, QualityMicrophoneAndChunks) {
  struct Case { std::string quality; std::string preset, crf; } cases[] = {
      {"high", "fast", "18"}, {"low", "ultrafast", "28"}, {"High", "veryfast", "23"}, {"", "veryfast", "23"}};
  for (const auto& c : cases) {
    RecordingConfig config;
    config.quality = c.quality;
    config.record_microphone = false;
    config.chunk_duration_seconds = 0;
    config.fps = 0;
    auto args = build_screen_capture_args(config, "-out.mp4", ":1");
    EXPECT_EQ(args, (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "warning", "-f", "x11grab",
                                              "-framerate", "0", "-i", ":1", "-c:v", "libx264", "-preset",
                                              c.preset, "-crf", c.crf, "-pix_fmt", "yuv420p", "./-out.mp4"}))
        << c.quality;
  }
}

TEST(CaptureTest, RecordsTwoSecondsOfAnXvfbDisplay) {
  auto xvfb = platform::find_program_on_path("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  TempDir dir;
  std::mt19937 rng(std::random_device{}());
  std::optional<platform::Process> server;
  std::string display;
  // A free display number: Xvfb exits at once when the number is taken.
  for (int attempt = 0; attempt < 10 && !server; ++attempt) {
    display = ":" + std::to_string(100 + rng() % 800);
    auto p = platform::Process::spawn({xvfb->string(), display, "-screen", "0", "320x240x24", "-nolisten", "tcp"});
    ASSERT_TRUE(p) << p.error();
    std::string lock = "/tmp/.X" + display.substr(1) + "-lock";
    bool up = eventually([&] { return p->try_wait().has_value() || fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 10s);
    if (up && !p->try_wait()) server = std::move(*p);
  }
  ASSERT_TRUE(server) << "no Xvfb display could be started";

  RecordingConfig config;
  config.record_microphone = false;
  config.chunk_duration_seconds = 0;
  config.fps = 10;
  const auto out = dir / "recording test.mp4";
  auto args = build_screen_capture_args(config, out, display);
  args.insert(args.end() - 1, {"-t", "2"});
  auto ctx = real_context(dir.path());
  auto run = run_ffmpeg_sidecar(ctx, args, 60);
  server->kill_tree();
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->success) << run->stderr;
  auto duration = app_core::ffprobe_ops::probe_media_duration(ctx, out.string());
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 2.0, 0.3);
}
