// The H.264 conversion of a playback copy (codec check, encoder choice,
// FFmpeg under a temporary name, the rename) against its peer: the same
// FFmpeg command line started directly. The clip is 20 s of 720p HEVC with
// sound (made once, with x265's fastest preset, so that making it and the
// eighteen conversions finish in a few minutes on a loaded machine); both
// sides convert the same clip with the same settings. Rounds alternate which
// side goes first; the last line is the median of the per-round ratios
// (goal <= 1.03). Both copies are checked once, after the rounds: H.264 and
// AAC, as long as the clip.
//
//   playback_bench [rounds] [seconds]   defaults: 9 rounds, a 20 s clip
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app_core/yt_dlp/playback.h"
#include "support/generated_media.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace {

void fresh_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  fs::copy_file(from, to, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy the clip: %s\n", ec.message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench_support::kMinRounds;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  test_support::TempDir dir("velmora-playback-bench");
  const fs::path clip = dir.path() / "hevc.mp4";
  std::printf("making a %d s 720p HEVC clip...\n", seconds);
  std::fflush(stdout);
  if (!test_support::make_media({"-f", "lavfi", "-i",
                                 "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(seconds), "-f", "lavfi",
                                 "-i", "sine=duration=" + std::to_string(seconds), "-c:v", "libx265", "-preset",
                                 "ultrafast", "-x265-params", "log-level=error", "-c:a", "aac", "-shortest",
                                 clip.string()})) {
    std::fprintf(stderr, "cannot make the clip (is ffmpeg with libx265 installed?)\n");
    return 1;
  }

  app_core::yt_dlp::YtdlpContext ctx;
  const fs::path ours_file = dir.path() / "ours.mp4";
  const fs::path peer_in = dir.path() / "peer_in.mp4";
  const fs::path peer_out = dir.path() / "peer_out.mp4";
  auto ours = [&] {
    auto done = app_core::yt_dlp::ensure_h264_playable(ctx, ours_file, "https://bench/v", "bench");
    return done && *done == ours_file;
  };
  // What our road asks FFmpeg for, typed by hand.
  auto peer = [&] {
    return test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-i", peer_in.string(), "-c:v",
                                      "libx264", "-preset", "fast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                      "-b:a", "128k", "-movflags", "+faststart", "-y", peer_out.string()})
               .exit_code == 0;
  };

  auto r = bench_support::interleave(
      rounds, [&] { (void)bench_support::seconds_of_checked(ours); },
      [&] { (void)bench_support::seconds_of_checked(peer); },
      [&] {
        fresh_copy(clip, ours_file);
        fresh_copy(clip, peer_in);
      });
  for (int i = 0; i < r.rounds; ++i)
    std::printf("round %d: ours %.2f s, peer %.2f s\n", i + 1, r.subject_runs[i], r.peer_runs[i]);
  // Each side's last copy: H.264 video and AAC sound, as long as the clip.
  auto check_copy = [seconds](const fs::path& file, const char* side) {
    const auto doc = test_support::probe(file.string());
    std::string video, audio;
    if (doc.is_object())
      for (const auto& s : doc["streams"]) {
        if (s.value("codec_type", "") == "video") video = s.value("codec_name", "");
        if (s.value("codec_type", "") == "audio") audio = s.value("codec_name", "");
      }
    const auto length = test_support::media_duration(file.string());
    bench_support::check_result(video == "h264" && audio == "aac" && length && *length > seconds - 0.5 &&
                                    *length < seconds + 0.5,
                                std::string(side) + "'s copy is not " + std::to_string(seconds) +
                                    " s of H.264 and AAC (video '" + video + "', sound '" + audio + "', " +
                                    (length ? std::to_string(*length) + " s" : "no length") + ")");
  };
  check_copy(ours_file, "ours");
  check_copy(peer_out, "the peer");
  bench_support::print_closing_ratio("H.264 playback conversion", "the same ffmpeg command", r.ratio(),
                                     bench_support::time_at_most(1.03));
  return 0;
}
