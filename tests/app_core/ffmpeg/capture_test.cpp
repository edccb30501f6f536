// Screen-capture arguments, and a real two-second recording of an Xvfb display.
#include <gtest/gtest.h>

#include <string>

#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg/screen_capture_args.h"
#include "app_core/ffprobe_ops/probes.h"
#include "support/xvfb.h"
#include "test_util.h"

using namespace app_core::ffmpeg;
using app_core::screen_capture::RecordingConfig;
using namespace ffmpeg_test;
using namespace std::chrono_literals;

// Recording settings are turned into a complete FFmpeg argument list, which is compared element by
// element because order decides which input or output an option applies to. Most of the work needs
// no display, since the builder only assembles strings. The last test runs such a list for real:
// it starts a virtual display, records it, and then asks FFprobe how long the result is.
TEST(CaptureArgsTest, DefaultConfigRecordsChunksWithTheMicrophone) {
  RecordingConfig config;
  auto args = build_screen_capture_args(config, "/rec/my videos/recording_20250101_120000_%03d.mp4", ":7");
  // The 300 appears twice on purpose. The segment muxer cuts at key frames, so one is forced every
  // 300 seconds to match the segment length. The `%03d` in the output name is passed through for
  // the muxer to fill in.
  EXPECT_EQ(args, (std::vector<std::string>{
                      "-y", "-hide_banner", "-loglevel", "warning", "-f", "x11grab", "-framerate", "30",
                      "-i", ":7", "-f", "pulse", "-i", "default", "-c:v", "libx264", "-preset",
                      "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-force_key_frames",
                      "expr:gte(t,n_forced*300)", "-c:a", "aac", "-b:a", "128k",
                      "-f", "segment", "-segment_time", "300", "-segment_format", "mp4",
                      "-reset_timestamps", "1", "/rec/my videos/recording_20250101_120000_%03d.mp4"}));
}

TEST(CaptureArgsTest, QualityMicrophoneAndChunks) {
  // Quality names are matched with their case: `High` gets the same middle preset as an empty
  // name, not the one for `high`.
  struct Case { std::string quality; std::string preset, crf; } cases[] = {
      {"high", "fast", "18"}, {"low", "ultrafast", "28"}, {"High", "veryfast", "23"}, {"", "veryfast", "23"}};
  for (const auto& c : cases) {
    RecordingConfig config;
    config.quality = c.quality;
    config.record_microphone = false;
    // A chunk length of zero drops both the segment options and the forced key frames, leaving one
    // plain output file. A frame rate of zero is not replaced by a default and appears as `0`.
    config.chunk_duration_seconds = 0;
    config.fps = 0;
    auto args = build_screen_capture_args(config, "-out.mp4", ":1");
    EXPECT_EQ(args, (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "warning", "-f", "x11grab",
                                              "-framerate", "0", "-i", ":1", "-c:v", "libx264", "-preset",
                                              c.preset, "-crf", c.crf, "-pix_fmt", "yuv420p", "./-out.mp4"}))
        << c.quality;
  }
}

// The system's sound is a second PulseAudio input, mixed with the
// microphone when both are on; without a source to read it adds nothing.
TEST(CaptureArgsTest, SystemSoundInputsAndTheirMix) {
  using V = std::vector<std::string>;
  const V video{"-y", "-hide_banner", "-loglevel", "warning", "-f", "x11grab", "-framerate", "30", "-i", ":3"};
  const V encode{"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"};
  const V aac{"-c:a", "aac", "-b:a", "128k"};
  const V mic{"-f", "pulse", "-i", "default"};
  const V monitor{"-f", "pulse", "-i", "out.monitor"};
  // Inputs are numbered in the order they are listed: the display is 0, the microphone 1 and the
  // monitor 2, so swapping them would break `[1:a][2:a]`. An explicit `-map` turns off FFmpeg's
  // automatic stream choice, which is why the video is mapped by name too.
  const V mix{"-filter_complex", "[1:a][2:a]amix=inputs=2:duration=longest[aout]", "-map", "0:v", "-map", "[aout]"};
  auto join = [](std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    // The output path comes last, after every option that applies to it.
    out.push_back("/r/a.mp4");
    return out;
  };
  // With an empty source, system sound adds neither an input nor the AAC options, so the list
  // equals the one with all sound off.
  struct Case {
    bool microphone, system;
    std::string source;
    V expected;
  } cases[] = {
      {true, true, "out.monitor", join({video, mic, monitor, mix, encode, aac})},
      {false, true, "out.monitor", join({video, monitor, encode, aac})},
      {true, false, "out.monitor", join({video, mic, encode, aac})},
      {false, true, "", join({video, encode})},
      {false, false, "out.monitor", join({video, encode})},
  };
  for (const auto& c : cases) {
    RecordingConfig config;
    config.record_microphone = c.microphone;
    config.record_system_audio = c.system;
    config.chunk_duration_seconds = 0;
    EXPECT_EQ(build_screen_capture_args(config, "/r/a.mp4", ":3", c.source), c.expected)
        << c.microphone << c.system << c.source;
  }
}

TEST(CaptureTest, RecordsTwoSecondsOfAnXvfbDisplay) {
  test_support::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.error();
  TempDir dir;
  const std::string display = xvfb.display();

  RecordingConfig config;
  config.record_microphone = false;
  config.chunk_duration_seconds = 0;
  config.fps = 10;
  const auto out = dir / "recording test.mp4";
  auto args = build_screen_capture_args(config, out, display);
  // The time limit goes just before the last element, the output path, because FFmpeg applies an
  // output option to the file named after it.
  args.insert(args.end() - 1, {"-t", "2"});
  auto ctx = real_context(dir.path());
  auto run = run_ffmpeg_sidecar(ctx, args, 60);
  // The first check is that FFmpeg could be run at all, the second that it ended well; its error
  // output is shown only in the second case.
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->success) << run->stderr;
  auto duration = app_core::ffprobe_ops::probe_media_duration(ctx, out.string());
  ASSERT_TRUE(duration);
  // At 10 frames per second the tolerance of 0.3 seconds is three frames.
  EXPECT_NEAR(*duration, 2.0, 0.3);
}
