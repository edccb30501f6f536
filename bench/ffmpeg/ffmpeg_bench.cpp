// The cost of running FFmpeg through the tool runtime.
//
// 1. A 60-second 720p transcode through `run_ffmpeg_command` (hidden child,
//    line readers, progress parsing and events, watchdogs) against the peer:
//    the same FFmpeg command started with posix_spawn and reaped with
//    waitpid, its output thrown away. Goal: runner / peer wall time <= 1.03.
//    The runner's own CPU (our process, children excluded) over the run's
//    wall time is reported as `self_cpu_core_fraction`. Each side's last
//    file is checked once (the minute's picture and sound, the source's
//    middle frame); a wrong one, or a peer that exits non-zero, ends the run.
// 2. Progress parsing per line of FFmpeg output, scaled to the lines FFmpeg
//    writes per second of running (a statistics line and a 12-line progress
//    block every 0.5 s): `cpu_core_fraction`, goal < 0.01 of one core.
#include <benchmark/benchmark.h>

#include "support/media_check.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg/text.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "text/utf8.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Fixture {
  fs::path dir;
  fs::path source;
  std::string ffmpeg;
  bool ok = false;
};

const Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    // Removed when the process exits, also when a wrong output ends it.
    static const test_support::TempDir temp("velmora-ffmpeg-bench");
    f.dir = temp.path();
    f.source = f.dir / "source.mp4";
    auto ffmpeg = platform::find_program_on_path("ffmpeg");
    if (!ffmpeg) return f;
    f.ffmpeg = ffmpeg->string();
    auto run = platform::run_captured(
        {f.ffmpeg, "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc2=size=1280x720:rate=30:duration=60", "-f", "lavfi", "-i", "sine=duration=60", "-c:v",
         "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", f.source.string()},
        platform::SpawnOptions{}, std::chrono::minutes(10));
    f.ok = run && run->status.success();
    return f;
  }();
  return f;
}

std::vector<std::string> transcode_args(const Fixture& f, const std::string& out) {
  return {"-y", "-hide_banner", "-nostdin", "-i", f.source.string(), "-c:v", "libx264", "-preset",
          "ultrafast", "-c:a", "aac", "-progress", "pipe:1", out};
}

double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One peer run: posix_spawn with the output thrown away, then waitpid;
// -1 when FFmpeg did not start or did not exit 0.
double peer_run(const Fixture& f) {
  auto args = transcode_args(f, (f.dir / "peer.mp4").string());
  args.insert(args.begin(), f.ffmpeg);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Runner and peer interleaved (bench/support/ratio.h): the side that goes
// first alternates from round to round, both write the same transcode with
// the same settings, and the ratio is the median of the per-round ratios.
// Gives false when either side failed.
bool compare_transcode(int rounds) {
  const auto& f = fixture();
  if (!f.ok) {
    std::fprintf(stderr, "no FFmpeg or the source could not be made\n");
    return false;
  }
  app_core::ffmpeg::ToolContext ctx;
  ctx.settings.exe_dir = f.dir;
  std::size_t events = 0;
  ctx.emit = [&](const std::string&, const nlohmann::json&) { ++events; };
  bool failed = false;
  double cpu = 0;
  auto runner = [&] {
    double cpu0 = self_cpu_seconds();
    auto r = app_core::ffmpeg::run_ffmpeg_command(ctx, transcode_args(f, (f.dir / "runner.mp4").string()),
                                                  "transcoding");
    cpu += self_cpu_seconds() - cpu0;
    if (!r) failed = true;
  };
  auto peer = [&] {
    if (peer_run(f) < 0) failed = true;
  };
  auto result = bench_support::interleave(rounds, runner, peer);
  if (failed) {
    std::fprintf(stderr, "a run failed\n");
    return false;
  }
  // Each side's last transcode, checked once: the whole minute, picture and
  // sound, and the picture of the source at its middle.
  for (const auto& [file, side] : {std::pair{f.dir / "runner.mp4", "run_ffmpeg_command"},
                                   std::pair{f.dir / "peer.mp4", "ffmpeg spawned directly"}}) {
    bench_support::check_media_shape(file.string(), side, {1280, 720, true, 60.0, 0.5});
    bench_support::check_same_frame(file.string(), 30.5, f.source.string(), 30.5, side);
  }
  std::printf("run_ffmpeg_command: median %.3f s over %d rounds\n", result.subject_median(), result.rounds);
  std::printf("ffmpeg spawned directly: median %.3f s over %d rounds\n", result.peer_median(), result.rounds);
  std::printf("self_cpu_core_fraction %.4f, progress events per run %.0f\n", cpu / result.subject_s,
              static_cast<double>(events) / result.rounds);
  // Goal: at most 1.03.
  bench_support::print_closing_ratio("run_ffmpeg_command 60 s 720p transcode", "ffmpeg spawned directly",
                                     result.ratio(), bench_support::time_at_most(1.03));
  return true;
}

// What the runner does with each output line, on both streams.
void BM_ProgressLineParsing(benchmark::State& state) {
  const std::vector<std::string> lines = {
      "frame=  742 fps=125 q=-1.0 size=    6912kB time=00:00:24.70 bitrate=2292.3kbits/s speed=4.16x",
      "frame=742", "fps=124.88", "stream_0_0_q=-1.0", "bitrate=2292.3kbits/s", "total_size=7077936",
      "out_time_us=24700000", "out_time_ms=24700000", "out_time=00:00:24.700000", "dup_frames=0",
      "drop_frames=0", "speed=4.16x", "progress=continue"};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& raw = lines[i++ % lines.size()];
    std::string line = text::utf8::lossy(raw);
    benchmark::DoNotOptimize(text::utf8::trim(line));
    if (line.find("time=") != std::string::npos || line.find("out_time") != std::string::npos) {
      if (auto token = app_core::ffmpeg::parse_progress_time(line)) {
        nlohmann::json payload(*token);
        benchmark::DoNotOptimize(payload);
        benchmark::DoNotOptimize(app_core::ffmpeg::parse_clock_seconds(*token));
      }
    }
  }
  // 13 lines every 0.5 s of running.
  state.counters["cpu_core_fraction"] = benchmark::Counter(
      1.0 / 26.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ProgressLineParsing);

int main(int argc, char** argv) {
  // "--rounds N" (at least nine) for the transcode comparison; the rest goes
  // to Google Benchmark.
  int rounds = bench_support::kMinRounds;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return compare_transcode(rounds) ? 0 : 1;
}
