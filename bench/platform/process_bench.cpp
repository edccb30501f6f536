// One child-process round trip (/bin/true: start, wait, reap) through our
// process layer, against the peer: posix_spawn + waitpid directly.
//
// The layer does more per child than the peer (new session, pipes and the
// shared drainer for captured output, a pidfd for waiting), so the goal is a
// ratio, not equality: layer / peer <= 1.2 for a child started directly
// (die_with_parent false). A child that must die with us, with everything it
// starts, runs under a supervisor process of its own: a second process start
// per child, goal <= 3. The last line is the interleaved ratio of the default
// options (BM_Interleaved_Ratio/0).
#include <benchmark/benchmark.h>

#include "support/gbench_ratio.h"
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "platform/process.h"

extern char** environ;

namespace {

// One round trip each way; false (with the benchmark marked) on failure.
bool peer_round_trip(benchmark::State& state) {
  static char arg0[] = "/bin/true";
  static char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
    state.SkipWithError("posix_spawn failed");
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(status);
  return true;
}

bool layer_round_trip(benchmark::State& state, const platform::SpawnOptions& options) {
  static const std::vector<std::string> argv = {"/bin/true"};
  auto child = platform::Process::spawn(argv, options);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return false;
  }
  benchmark::DoNotOptimize(child->wait());
  return true;
}

void BM_Peer_PosixSpawnWaitpid(benchmark::State& state) {
  for (auto _ : state) {
    if (!peer_round_trip(state)) break;
  }
}

void run_layer(benchmark::State& state, const platform::SpawnOptions& options) {
  for (auto _ : state) {
    if (!layer_round_trip(state, options)) break;
  }
}

// Default options: both streams captured (two pipes, read by the shared drainer).
void BM_Layer_Captured(benchmark::State& state) { run_layer(state, {}); }

// Output to /dev/null: no pipes, nothing to drain.
void BM_Layer_Discarded(benchmark::State& state) {
  platform::SpawnOptions options;
  options.capture_limit = 0;
  run_layer(state, options);
}

// CPU time of this process and its reaped children, in microseconds.
double cpu_us() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(self.ru_utime) + us(self.ru_stime) + us(children.ru_utime) + us(children.ru_stime);
}

// Peer and layer in turns inside one loop, so a change of machine load hits
// both alike; the ratio is a counter of this benchmark. The CPU counters
// (ours plus the child's, per round trip) hardly depend on the load.
//   arg 0: default options (both streams captured)
//   arg 1: output to /dev/null
//   arg 2: output to /dev/null, started directly (no supervisor, no spawner
//          thread hop)
void BM_Interleaved_Ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  platform::SpawnOptions options;
  if (state.range(0) >= 1) options.capture_limit = 0;
  if (state.range(0) >= 2) options.die_with_parent = false;
  Clock::duration peer{}, layer{};
  double peer_cpu = 0, layer_cpu = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = cpu_us();
    if (!peer_round_trip(state)) break;
    auto t1 = Clock::now();
    double c1 = cpu_us();
    if (!layer_round_trip(state, options)) break;
    auto t2 = Clock::now();
    double c2 = cpu_us();
    peer += t1 - t0;
    layer += t2 - t1;
    peer_cpu += c1 - c0;
    layer_cpu += c2 - c1;
  }
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["peer_us"] = us(peer);
  state.counters["layer_us"] = us(layer);
  state.counters["ratio"] = us(layer) / us(peer);
  const auto n = static_cast<double>(state.iterations());
  state.counters["peer_cpu_us"] = peer_cpu / n;
  state.counters["layer_cpu_us"] = layer_cpu / n;
  state.counters["cpu_ratio"] = peer_cpu > 0 ? layer_cpu / peer_cpu : 0;
}

BENCHMARK(BM_Peer_PosixSpawnWaitpid)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Layer_Captured)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Layer_Discarded)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Interleaved_Ratio)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0);

}  // namespace

// The closing line: the interleaved ratio of the default options (both
// streams captured), not the separately timed benchmarks above it.
int main(int argc, char** argv) {
  return bench_support::run_and_print_ratio(
      argc, argv, {"BM_Interleaved_Ratio/0", "ratio", "process layer round trip (captured)", "posix_spawn + waitpid"});
}
