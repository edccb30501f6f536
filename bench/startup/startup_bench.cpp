// Start-to-exit time of `velmora --version` against `/bin/true`, both run
// through the same posix_spawn + waitpid harness. The ratio is the cost of
// our start (context built on its thread, embedded table mapped, arguments
// looked at) relative to the smallest possible process. The peak resident
// memory of each side's starts is printed beside it (goal: the version in
// under 20 MiB; no GTK, WebKit, language-model or image library is mapped).
//
//   bench_startup [rounds]   default 15
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/ratio.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

// The largest resident set of any start of each side, in KiB.
long peak_kib[2] = {0, 0};

double spawn_and_wait_us(const char* path, char* const argv[], long& peak) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  peak = std::max(peak, usage.ru_maxrss);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// Twenty starts of one side, so a round is long enough to time well.
constexpr int kStartsPerRound = 20;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  char* velmora_argv[] = {const_cast<char*>(VELMORA_EXE), const_cast<char*>("--version"), nullptr};
  char* true_argv[] = {const_cast<char*>("/bin/true"), nullptr};
  auto starts = [](const char* path, char* const* argv) {
    long& peak = peak_kib[std::string_view(path) == VELMORA_EXE ? 0 : 1];
    return [path, argv, &peak] {
      for (int i = 0; i < kStartsPerRound; ++i)
        if (spawn_and_wait_us(path, argv, peak) < 0) {
          std::fprintf(stderr, "cannot start %s\n", path);
          std::exit(1);
        }
    };
  };
  // One start of each first, so both run from a warm page cache.
  starts(VELMORA_EXE, velmora_argv)();
  starts("/bin/true", true_argv)();
  const auto r = bench_support::interleave(rounds, starts(VELMORA_EXE, velmora_argv), starts("/bin/true", true_argv));
  std::printf("velmora --version %.3f ms, /bin/true %.3f ms (median per start over %d rounds)\n",
              r.subject_median() * 1e3 / kStartsPerRound, r.peer_median() * 1e3 / kStartsPerRound, r.rounds);
  std::printf("peak memory: velmora --version %.1f MiB, /bin/true %.1f MiB\n", peak_kib[0] / 1024.0,
              peak_kib[1] / 1024.0);
  bench_support::print_ratio("velmora --version", "/bin/true", r.ratio());
  return 0;
}
