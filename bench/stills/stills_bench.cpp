// Stills of a 10-minute video at 100 times through
// `generate_batch_screenshots`, against the peer a user would type: one
// FFmpeg command, as ours is. The times are evenly spaced, so the command
// seeks to the first and keeps a frame every interval with the `fps` filter
// (`-ss T0 -i video -vf fps=N/length:round=up -frames:v N -q:v 2
// shot_%03d.jpg`; `round=up` takes the frame at each time, as a seek to it
// does). A `select` filter testing every time would serve any list of times,
// but FFmpeg 5.1's expression reader refuses a sum of 100 such tests. The video is small (640x360 at 10
// frames a second, a key frame every 3 s as a screen recorder writes them),
// so making it takes seconds and a still decodes a few frames, and it is
// made once for every round: both sides seek across the same ten minutes
// as in a long recording. Rounds interleave the two sides
// (bench/support/ratio.h: at least nine, the side that goes first
// alternating), each side starting from an empty folder; the last line is
// the median of the per-round time ratios ours / ffmpeg (goal <= 1.05).
//
//   stills_bench [--rounds N] [--shots N] [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/stills/screenshots.h"
#include "shell/headless.h"
#include "support/media_check.h"
#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

int run(const std::string& command) { return std::system(command.c_str()); }

// The name FFmpeg gives the n-th picture of "shot_%03d.jpg".
std::string fmt_shot(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "shot_%03d.jpg", n);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = bench_support::kMinRounds, shots = 100, minutes = 10;
  std::string size = "640x360";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--shots" && i + 1 < argc) shots = std::atoi(argv[++i]);
    else if (a == "--quick") shots = 10, minutes = 1, size = "640x360";
  }
  // Removed however the run ends, also when a wrong still ends it.
  const test_support::TempDir temp("velmora-stills-bench");
  const fs::path& dir = temp.path();
  const fs::path video = dir / "long.mp4";
  std::printf("making a %d-minute %s video...\n", minutes, size.c_str());
  std::fflush(stdout);
  if (run("ffmpeg -nostdin -v error -f lavfi -i 'testsrc2=size=" + size + ":rate=10:duration=" +
          std::to_string(minutes * 60) + "' -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -y '" + video.string() +
          "'") != 0) {
    std::fprintf(stderr, "ffmpeg could not make the video\n");
    return 1;
  }
  const double duration = minutes * 60.0;
  std::vector<double> times;
  for (int i = 0; i < shots; ++i) times.push_back((i + 0.5) * duration / shots);

  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir / "app"));
  const shell::App& app = headless.app();
  if (!app.create_window("main", {})) return 1;
  const auto ctx = app_core::ffmpeg::tool_context(app);

  // Both sides start every run from an empty folder: no still is reused.
  const char* failed = nullptr;  // the side that missed stills
  std::vector<std::string> our_stills;  // of the last run, by time
  auto ours = [&] {
    fs::remove_all(dir / "app" / "cache");
    auto rows = app_core::stills::generate_batch_screenshots(app, ctx, video.string(), times);
    our_stills.clear();
    if (rows)
      for (const auto& r : *rows)
        if (r.success) our_stills.push_back(r.file_path);
    if (our_stills.size() != times.size()) failed = "generate_batch_screenshots";
  };
  // A frame every `duration / shots` seconds from the first time on.
  const std::string every = "fps=" + std::to_string(shots) + "/" + std::to_string(minutes * 60) + ":round=up";
  const std::vector<std::string> one_command = {
      "ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(times.front()), "-i", video.string(), "-vf", every,
      "-frames:v", std::to_string(shots), "-q:v", "2", "-y", (dir / "peer" / "shot_%03d.jpg").string()};
  auto peer = [&] {
    fs::remove_all(dir / "peer");
    fs::create_directories(dir / "peer");
    if (!bench_support::run_quiet(one_command) || !fs::exists(dir / "peer" / fmt_shot(shots))) failed = "ffmpeg";
  };
  auto result = bench_support::interleave(rounds, ours, peer);
  if (failed) {
    std::fprintf(stderr, "some stills of %s are missing\n", failed);
    return 1;
  }
  // Each side's last stills, checked once: every tenth and the last show
  // the video's frame at their times.
  for (int i = 0; i < shots; i = (i == shots - 1) ? shots : std::min(i + 10, shots - 1)) {
    bench_support::check_same_frame(our_stills[i], 0, video.string(), times[i], "generate_batch_screenshots");
    bench_support::check_same_frame((dir / "peer" / fmt_shot(i + 1)).string(), 0, video.string(), times[i],
                                    "one ffmpeg command");
  }
  std::printf("generate_batch_screenshots: median %.2f s over %d rounds\n", result.subject_median(), result.rounds);
  std::printf("one ffmpeg command (fps filter): median %.2f s over %d rounds\n", result.peer_median(), result.rounds);
  bench_support::print_closing_ratio("generate_batch_screenshots " + std::to_string(shots) + " stills",
                                     "one ffmpeg fps-filter command", result.ratio(), bench_support::time_at_most(1.05));
  return 0;
}
