// Start-to-exit of `velm auth` usage errors (the grammar, the help text and
// the exit) against `velm --version` (answered before the grammar): the
// grammar must add next to nothing to a start (goal: at most 1.05). No
// outside program parses this grammar, so the peer is velm itself, and the
// closing line says so. Both sides run through the
// `velm` shim, as users start it, after a comparison of the bare executable.
// A round is 60 starts of each side (about a second at load 15): with 12,
// one start slowed by a neighbour moved a round's ratio by more than the
// goal's 5 %, and the verdict flipped from run to run.
//
//   bench_velm_grammar [rounds]   default 9
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/velm_home.h"
#include "support/peer_process.h"
#include "support/ratio.h"

namespace {

// Starts of each side in a round.
constexpr int kStarts = 60;

bool run_expecting(const std::vector<std::string>& argv, int code) {
  return bench_support::run_quiet_exit_code(argv) == code;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  bench_cli::BenchHome home(10);
  auto usage_errors = [](const std::string& velm) {
    return [velm] {
      const std::vector<std::vector<std::string>> errors = {
          {velm, "auth", "bogus"}, {velm, "auth", "set-token"}, {velm, "auth", "--version"}};
      for (int i = 0; i < kStarts / 3; ++i)
        for (const auto& e : errors)
          if (!run_expecting(e, 1)) std::exit(1);
    };
  };
  auto versions = [](const std::string& velm) {
    return [velm] {
      for (int i = 0; i < kStarts; ++i)
        if (!run_expecting({velm, "--version"}, 0)) std::exit(1);
    };
  };
  const std::string shim = home.velm_shim(VELMORA_EXE);
  usage_errors(shim)();
  versions(shim)();
  bench_support::compare_and_print("velm auth usage errors (bare executable)",
                                   bench_support::own_peer("velm --version (bare executable)"), rounds,
                                   usage_errors(VELMORA_EXE), versions(VELMORA_EXE));
  bench_support::compare_and_print("velm auth usage errors (through the velm shim)",
                                   bench_support::own_peer("velm --version (through the velm shim)"), rounds,
                                   usage_errors(shim), versions(shim), bench_support::time_at_most(1.05));
  return 0;
}
