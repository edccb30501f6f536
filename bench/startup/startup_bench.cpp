// Start-to-exit time of `velmora --version` against `/bin/true`, both run
// through the same posix_spawn + waitpid harness. The "ratio" counter is the
// cost of our start (context built on its thread, embedded table mapped,
// arguments looked at) relative to the smallest possible process.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "support/gbench_ratio.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

double spawn_and_wait_us(const char* path, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void BM_VersionAgainstTrue(benchmark::State& state) {
  char* velmora_argv[] = {const_cast<char*>(VELMORA_EXE), const_cast<char*>("--version"), nullptr};
  char* true_argv[] = {const_cast<char*>("/bin/true"), nullptr};
  double velmora_total = 0, true_total = 0;
  bool velmora_first = true;
  for (auto _ : state) {  // the two in turns, the first of each pair alternating
    if (velmora_first) {
      velmora_total += spawn_and_wait_us(VELMORA_EXE, velmora_argv);
      true_total += spawn_and_wait_us("/bin/true", true_argv);
    } else {
      true_total += spawn_and_wait_us("/bin/true", true_argv);
      velmora_total += spawn_and_wait_us(VELMORA_EXE, velmora_argv);
    }
    velmora_first = !velmora_first;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["velmora_us"] = velmora_total / n;
  state.counters["true_us"] = true_total / n;
  state.counters["ratio"] = velmora_total / true_total;
}
BENCHMARK(BM_VersionAgainstTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_and_print_ratio(argc, argv,
                                            {"BM_VersionAgainstTrue", "ratio", "velmora --version", "/bin/true"});
}
