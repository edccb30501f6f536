// Whole-process start time with the full-size table against the placeholder
// (ours against ours; goal: at most 1.1, the table costs a start little).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ratio_reporter.h"

// Starts each of two programs as a child process and waits for its exit, so a measurement spans a
// whole process life. The registered benchmarks time the starts through run, while main hands
// start_once for both programs to the ratio runner. Both take a zero exit status as success.
extern char** environ;

namespace {

void run(benchmark::State& state, const char* exe) {
  for (auto _ : state) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(exe), nullptr};
    // posix_spawn returns an error number instead of setting errno, and it takes exe as a path
    // without searching PATH.
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the program");
      return;
    }
    int status = 0;
    // Waiting inside the loop counts the child's exit in the time and leaves no zombie behind.
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal is
    // caught first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}

// Has no benchmark state to report to, so failures go through check_result.
void start_once(const char* exe) {
  pid_t pid;
  char* argv[] = {const_cast<char*>(exe), nullptr};
  bench_support::check_result(posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) == 0,
                              std::string("cannot start ") + exe);
  int status = 0;
  waitpid(pid, &status, 0);
  bench_support::check_result(WIFEXITED(status) && WEXITSTATUS(status) == 0, std::string(exe) + " failed");
}

void BM_StartFullTable(benchmark::State& state) { run(state, START_FULL); }
void BM_StartPlaceholder(benchmark::State& state) { run(state, START_PLACEHOLDER); }
BENCHMARK(BM_StartFullTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StartPlaceholder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(argc, argv,
                         {{"start with the full-size table", bench_support::own_peer("start with the placeholder"),
                           [] { start_once(START_FULL); }, [] { start_once(START_PLACEHOLDER); }, 100,
                           bench_support::time_at_most(1.1)}});
}
