// Start-to-exit time of `velm --version` against `/bin/true`, both run
// through the same posix_spawn + wait4 harness, both outputs read through
// pipes. `/bin/true` is a floor, not a peer doing the same work: the
// smallest possible process, which prints nothing; the closing line names
// it so. `velm` is started as users start it, through the command shim the
// windowed face writes (a shell that `exec`s the executable); the bare
// executable's figure is printed first. The ratio is the cost of our start
// (the shell, then the context built on its thread, embedded table mapped,
// arguments looked at) relative to that floor. Every start, timed ones too,
// is held to what it printed: exit 0, and the version line the first start
// printed ("Velmora <version>", nothing on standard error); /bin/true
// nothing. The peak resident memory of each side's starts is printed
// beside it (goal: the version in under 20 MiB; no GTK, WebKit,
// language-model or image library is mapped). Goal of the closing ratio: at
// most 5, a start that costs a few of the smallest process's.
//
//   bench_startup [rounds]   default 15
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/velm_shim.h"

namespace {

constexpr double kGoal = 5;

// Twenty starts of one side, so a round is long enough to time well.
constexpr int kStartsPerRound = 20;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  // Removed however the run ends, also when a start that failed ends it.
  const test_support::TempDir folder("velmora-startup-bench");
  const std::string shim = bench_support::write_velm_shim(folder.path(), VELMORA_EXE);
  // The largest resident set of any start of a side, in KiB, by its path.
  std::map<std::string, long> peak_kib;
  // What each side's every start must print: /bin/true nothing, velm the
  // line its first start printed, once that was found to be one version line.
  std::map<std::string, std::string> printed{{"/bin/true", ""}};
  auto starts = [&peak_kib, &printed](const std::vector<std::string>& argv) {
    return [argv, &peak = peak_kib[argv[0]], &want = printed.at(argv[0])] {
      for (int i = 0; i < kStartsPerRound; ++i) {
        rusage used{};
        const auto got = bench_support::run_printed(argv, &used);
        peak = std::max(peak, used.ru_maxrss);
        bench_support::check_result(got.exit_code == 0 && got.out == want && got.err.empty(),
                                    argv[0] + " did not exit 0 or printed otherwise (exit " +
                                        std::to_string(got.exit_code) + ", \"" + got.out.substr(0, 200) + "\")");
      }
    };
  };
  const std::vector<std::string> true_argv{"/bin/true"};
  // `velm --version` started by `path`, against /bin/true; one start of each
  // first, so both run from a warm page cache.
  auto compare = [&](const std::string& path, const char* how) {
    const std::vector<std::string> velm_argv{path, "--version"};
    const auto first = bench_support::run_printed(velm_argv);
    bench_support::check_result(first.exit_code == 0 && first.out.rfind("Velmora ", 0) == 0 &&
                                    first.out.find('\n') == first.out.size() - 1,
                                path + " --version did not print one version line (\"" + first.out.substr(0, 200) +
                                    "\")");
    printed[path] = first.out;
    starts(velm_argv)();
    starts(true_argv)();
    const auto r = bench_support::interleave(rounds, starts(velm_argv), starts(true_argv));
    std::printf("velm --version %s %.3f ms, /bin/true %.3f ms (median per start over %d rounds)\n", how,
                r.subject_median() * 1e3 / kStartsPerRound, r.peer_median() * 1e3 / kStartsPerRound, r.rounds);
    std::printf("peak memory: velm --version %s %.1f MiB, /bin/true %.1f MiB\n", how, peak_kib[path] / 1024.0,
                peak_kib["/bin/true"] / 1024.0);
    return r.ratio();
  };
  const double bare = compare(VELMORA_EXE, "(bare executable)");
  bench_support::print_ratio("velm --version (bare executable)", bench_support::floor_peer("/bin/true"), bare);
  const double through_shim = compare(shim, "(through the velm shim)");
  bench_support::print_closing_ratio("velm --version (through the velm shim)", bench_support::floor_peer("/bin/true"),
                                     through_shim, bench_support::time_at_most(kGoal));
  return 0;
}
