// Screen-capture arguments, and a real two-second recording of an Xvfb display.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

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
                      "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-force_key_frames",
                      "expr:gte(t,n_forced*300)", "-c:a", "aac", "-b:a", "128k",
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
  // Xvfb picks a free display itself and writes its number to standard
  // output once it accepts connections.
  std::mutex mutex;
  std::string number;
  platform::SpawnOptions options;
  options.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (number.empty()) number = std::string(line);
  };
  auto server = platform::Process::spawn(
      {xvfb->string(), "-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"}, options);
  ASSERT_TRUE(server) << server.error();
  auto announced = [&] {
    std::lock_guard lock(mutex);
    return !number.empty();
  };
  ASSERT_TRUE(eventually([&] { return announced() || server->try_wait().has_value(); }, 20s));
  ASSERT_TRUE(announced()) << "Xvfb ended without a display: " << server->stderr_text();
  const std::string display = ":" + number;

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
