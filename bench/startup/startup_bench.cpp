// Start-to-exit time of `velm --version` against `/bin/true`, both run
// through the same posix_spawn + waitpid harness. `velm` is started as users
// start it, through the command shim the windowed face writes (a shell that
// `exec`s the executable); the bare executable's figure is printed first.
// The ratio is the cost of our start (the shell, then the context built on
// its thread, embedded table mapped, arguments looked at) relative to the
// smallest possible process. The peak resident memory of each side's starts
// is printed beside it (goal: the version in under 20 MiB; no GTK, WebKit,
// language-model or image library is mapped). Goal of the closing ratio: at
// most 5, a start that costs a few of the smallest process's.
//
//   bench_startup [rounds]   default 15
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/velm_shim.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr double kGoal = 5;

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
  // A start that did not end well did not do the work timed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// Twenty starts of one side, so a round is long enough to time well.
constexpr int kStartsPerRound = 20;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  // Removed however the run ends, also when a start that failed ends it.
  const test_support::TempDir folder("velmora-startup-bench");
  const std::string shim = bench_support::write_velm_shim(folder.path(), VELMORA_EXE);
  char* true_argv[] = {const_cast<char*>("/bin/true"), nullptr};
  // The largest resident set of any start of a side, in KiB, by its path.
  std::map<std::string, long> peak_kib;
  auto starts = [&peak_kib](const char* path, char* const* argv) {
    return [path, argv, &peak = peak_kib[path]] {
      for (int i = 0; i < kStartsPerRound; ++i)
        if (spawn_and_wait_us(path, argv, peak) < 0) {
          std::fprintf(stderr, "%s did not start or did not exit 0\n", path);
          std::exit(1);
        }
    };
  };
  // `velm --version` started by `path`, against /bin/true; one start of each
  // first, so both run from a warm page cache.
  auto compare = [&](const char* path, const char* how) {
    char* velm_argv[] = {const_cast<char*>(path), const_cast<char*>("--version"), nullptr};
    starts(path, velm_argv)();
    starts("/bin/true", true_argv)();
    const auto r = bench_support::interleave(rounds, starts(path, velm_argv), starts("/bin/true", true_argv));
    std::printf("velm --version %s %.3f ms, /bin/true %.3f ms (median per start over %d rounds)\n", how,
                r.subject_median() * 1e3 / kStartsPerRound, r.peer_median() * 1e3 / kStartsPerRound, r.rounds);
    std::printf("peak memory: velm --version %s %.1f MiB, /bin/true %.1f MiB\n", how, peak_kib[path] / 1024.0,
                peak_kib["/bin/true"] / 1024.0);
    return r.ratio();
  };
  const double bare = compare(VELMORA_EXE, "(bare executable)");
  bench_support::print_ratio("velm --version (bare executable)", "/bin/true", bare);
  const double through_shim = compare(shim.c_str(), "(through the velm shim)");
  bench_support::print_closing_ratio("velm --version (through the velm shim)", "/bin/true", through_shim,
                                     bench_support::time_at_most(kGoal));
  return 0;
}
