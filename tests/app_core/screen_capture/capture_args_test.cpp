// The recorder's FFmpeg arguments, and a real two-second recording of an Xvfb display.
#include <gtest/gtest.h>

#include <string>

#include "app_core/ffmpeg/run.h"
#include "app_core/screen_capture/capture_args.h"
#include "app_core/ffprobe_ops/probes.h"
#include "support/xvfb.h"
#include "../ffmpeg/test_util.h"

using namespace app_core::ffmpeg;
using app_core::screen_capture::RecordingConfig;
using app_core::screen_capture::build_screen_capture_args;
using namespace ffmpeg_test;
using namespace std::chrono_literals;

namespace {

using Args = std::vector<std::string>;

// Flattens the pieces in the order given, so an expected command reads as named parts while the
// comparison still covers every argument and its position.
Args join(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parts every list shares; the recording's time line starts at 1000.5 s.
const Args kHead{"-y", "-hide_banner", "-loglevel", "info", "-copyts"};
// FFmpeg applies options to the next input named, so all of these have to stand before "-i". The
// rate is text so that a test can expect "0" for a config with fps 0, passed on unchanged.
Args screen(const std::string& display, const std::string& fps) {
  return {"-thread_queue_size", "1024", "-f", "x11grab", "-framerate", fps, "-i", display};
}
// The place of this piece in the list decides its input index: the screen is input 0, so the first
// source is 1 and a second one is 2, the numbers given to sound().
Args pulse(const std::string& source) {
  return {"-thread_queue_size", "1024", "-f", "pulse", "-fragment_size", "3840", "-i", source};
}
// PTS counts ticks of the time base, so the start in seconds is divided by TB before it is
// subtracted. A frame stamped 1002.5 s comes out at 2 s.
const std::string kVideo = "[0:v]setpts=PTS-1000.500000/TB[vout]";
// Sound is stamped by counting samples, shifted by how late the input began and never below zero:
// a first sample at 1000.75 s starts at 0.25 s, one at 1000.2 s starts at 0. The comma inside
// max() is escaped because a bare one would end the filter.
std::string sound(int input) {
  const std::string n = std::to_string(input);
  return "[" + n + ":a]asetpts=N/SR/TB+max(STARTPTS-1000.500000/TB\\,0),aresample=async=1:first_pts=0[a" + n + "]";
}
// The defaults are the pair expected for the default quality and for a quality that is not
// recognised.
Args encode(const std::string& preset = "veryfast", const std::string& crf = "23") {
  return {"-c:v", "libx264", "-preset", preset, "-crf", crf, "-pix_fmt", "yuv420p"};
}
const Args kAac{"-c:a", "aac", "-b:a", "128k"};
// Fragments of 1000000 microseconds, one second each, follow an index written at the start, so a
// file that is cut short stays readable up to its last whole fragment.
const Args kOneFile{"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
                    "-flush_packets", "1"};

}  // namespace

TEST(CaptureArgsTest, DefaultConfigRecordsChunksWithTheMicrophone) {
  RecordingConfig config;
  auto args = build_screen_capture_args(config, "/rec/my videos/recording_20250101_120000_%03d.mp4", ":7", {}, 1000.5);
  // The segment muxer cuts at key frames, so they are forced at 0, 300, 600 s and so on, the same
  // step as "-segment_time". A change of one number without the other would move the cuts.
  EXPECT_EQ(args, join({kHead, screen(":7", "30"), pulse("default"),
                        {"-filter_complex", kVideo + ";" + sound(1) + ";[a1]anull[aout]", "-map", "[vout]", "-map",
                         "[aout]"},
                        encode(), {"-force_key_frames", "expr:gte(t,n_forced*300)"}, kAac,
                        {"-f", "segment", "-segment_time", "300", "-segment_format", "mp4", "-segment_format_options",
                         "movflags=+frag_keyframe+empty_moov+default_base_moof:frag_duration=1000000:flush_packets=1",
                         "-reset_timestamps", "1", "/rec/my videos/recording_20250101_120000_%03d.mp4"}}));
}

TEST(CaptureArgsTest, QualityMicrophoneAndChunks) {
  // The quality is matched exactly: "High" with a capital and the empty text both get the middle
  // pair, veryfast and 23.
  struct Case { std::string quality; std::string preset, crf; } cases[] = {
      {"high", "fast", "18"}, {"low", "ultrafast", "28"}, {"High", "veryfast", "23"}, {"", "veryfast", "23"}};
  for (const auto& c : cases) {
    RecordingConfig config;
    config.quality = c.quality;
    config.record_microphone = false;
    config.chunk_duration_seconds = 0;
    config.fps = 0;
    // The output name starts with a dash, which FFmpeg would read as an option; the expected
    // "./-out.mp4" makes it a file name.
    auto args = build_screen_capture_args(config, "-out.mp4", ":1", {}, 1000.5);
    EXPECT_EQ(args, join({kHead, screen(":1", "0"), {"-filter_complex", kVideo, "-map", "[vout]"},
                          encode(c.preset, c.crf), kOneFile, {"./-out.mp4"}}))
        << c.quality;
  }
}

// The system's sound is a second PulseAudio input, mixed with the
// microphone when both are on; without a source to read it adds nothing.
TEST(CaptureArgsTest, SystemSoundInputsAndTheirMix) {
  const Args video_only{"-filter_complex", kVideo, "-map", "[vout]"};
  // A lone sound still passes through anull, so the label to map is [aout] with one input or two.
  auto one_sound = Args{"-filter_complex", kVideo + ";" + sound(1) + ";[a1]anull[aout]", "-map", "[vout]", "-map",
                        "[aout]"};
  // With normalize=0 amix adds the two sounds at their own levels instead of scaling each down,
  // and duration=longest keeps going when one of them ends.
  const Args mix{"-filter_complex",
                 kVideo + ";" + sound(1) + ";" + sound(2) +
                     ";[a1][a2]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0[aout]",
                 "-map", "[vout]", "-map", "[aout]"};
  const Args out{"/r/a.mp4"};
  struct Case {
    bool microphone, system;
    std::string source;
    Args expected;
  } cases[] = {
      {true, true, "out.monitor", join({kHead, screen(":3", "30"), pulse("default"), pulse("out.monitor"), mix, encode(), kAac, kOneFile, out})},
      {false, true, "out.monitor", join({kHead, screen(":3", "30"), pulse("out.monitor"), one_sound, encode(), kAac, kOneFile, out})},
      {true, false, "out.monitor", join({kHead, screen(":3", "30"), pulse("default"), one_sound, encode(), kAac, kOneFile, out})},
      {false, true, "", join({kHead, screen(":3", "30"), video_only, encode(), kOneFile, out})},
      {false, false, "out.monitor", join({kHead, screen(":3", "30"), video_only, encode(), kOneFile, out})},
  };
  for (const auto& c : cases) {
    RecordingConfig config;
    config.record_microphone = c.microphone;
    config.record_system_audio = c.system;
    config.chunk_duration_seconds = 0;
    EXPECT_EQ(build_screen_capture_args(config, "/r/a.mp4", ":3", c.source, 1000.5), c.expected)
        << c.microphone << c.system << c.source;
  }
}

// FFmpeg records the display for the two seconds asked: the file holds what
// it wrote, at most two seconds, and plays. How much of that a loaded
// machine manages to grab is not this test's business.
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
  // The last argument is the output path, and an output option has to come before it, hence the
  // insertion at end() - 1.
  args.insert(args.end() - 1, {"-t", "2"});
  auto ctx = real_context(dir.path());
  auto run = run_ffmpeg_sidecar(ctx, args, 60);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->success) << run->stderr;
  auto duration = app_core::ffprobe_ops::probe_media_duration(ctx, out.string());
  ASSERT_TRUE(duration);
  EXPECT_GT(*duration, 0.0);
  EXPECT_LE(*duration, 2.0 + 0.1 + 1e-6);  // the last frame lasts a tenth of a second
}
