// Stills of a 10-minute 1080p video at 100 times through
// `generate_batch_screenshots`, against the same 100 `ffmpeg -ss T -i video
// -frames:v 1` runs in a shell loop. Each round runs both, in alternating
// order, each into an empty folder; the wall times are summed.
//
// Prints every round and, as its last line, the ratio ours/loop (goal <= 1.0).
//
//   stills_bench [--rounds N] [--shots N] [--quick]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/stills/screenshots.h"
#include "shell/headless.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::string& command) { return std::system(command.c_str()); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2, shots = 100, minutes = 10;
  std::string size = "1920x1080";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--shots" && i + 1 < argc) shots = std::atoi(argv[++i]);
    else if (a == "--quick") rounds = 1, shots = 10, minutes = 1, size = "640x360";
  }
  char tmpl[] = "/tmp/velmora-stills-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path video = dir / "long.mp4";
  std::printf("making a %d-minute %s video...\n", minutes, size.c_str());
  std::fflush(stdout);
  if (run("ffmpeg -nostdin -v error -f lavfi -i 'testsrc2=size=" + size + ":rate=30:duration=" +
          std::to_string(minutes * 60) + "' -c:v libx264 -preset ultrafast -pix_fmt yuv420p -y '" + video.string() +
          "'") != 0) {
    std::fprintf(stderr, "ffmpeg could not make the video\n");
    return 1;
  }
  const double duration = minutes * 60.0;
  std::vector<double> times;
  std::string list;
  for (int i = 0; i < shots; ++i) {
    times.push_back((i + 0.5) * duration / shots);
    list += std::to_string(times.back()) + " ";
  }

  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir / "app"));
  const shell::App& app = headless.app();
  if (!app.create_window("main", {})) return 1;
  const auto ctx = app_core::ffmpeg::tool_context(app);

  double ours = 0, loop = 0;
  bool failed = false;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool our_turn = (side == 0) == (round % 2 == 0);
      fs::remove_all(dir / "app" / "cache");
      fs::remove_all(dir / "loop");
      fs::create_directories(dir / "loop");
      auto start = Clock::now();
      if (our_turn) {
        auto rows = app_core::stills::generate_batch_screenshots(app, ctx, video.string(), times);
        const double took = seconds_since(start);
        ours += took;
        std::size_t ok = 0;
        if (rows)
          for (const auto& r : *rows) ok += r.success ? 1 : 0;
        if (ok != times.size()) failed = true;
        std::printf("round %d ours %8.2f s (%zu stills)\n", round, took, ok);
      } else {
        run("cd '" + (dir / "loop").string() + "' && for t in " + list +
            "; do ffmpeg -nostdin -v error -ss $t -i '" + video.string() +
            "' -frames:v 1 -q:v 2 -y shot_$t.jpg || exit 1; done");
        const double took = seconds_since(start);
        loop += took;
        std::printf("round %d loop %8.2f s\n", round, took);
      }
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  std::printf("ratio ours/loop: %.2f (goal <= 1.0)%s\n", ours / loop, failed ? "; some stills missing" : "");
  return failed ? 1 : 0;
}
