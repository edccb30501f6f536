// Start-to-exit of `velm auth` usage errors (the grammar, the help text and
// the exit) against `velm --version` (answered before the grammar): the
// grammar must add next to nothing to a start.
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

bool run_expecting(const std::vector<std::string>& argv, int code) {
  return bench_support::run_quiet_exit_code(argv) == code;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  bench_cli::BenchHome home(10);
  const std::vector<std::vector<std::string>> errors = {
      {VELMORA_EXE, "auth", "bogus"}, {VELMORA_EXE, "auth", "set-token"}, {VELMORA_EXE, "auth", "--version"}};
  const std::vector<std::string> version = {VELMORA_EXE, "--version"};
  auto usage_errors = [&] {
    for (int i = 0; i < 4; ++i)
      for (const auto& e : errors)
        if (!run_expecting(e, 1)) std::exit(1);
  };
  auto versions = [&] {
    for (int i = 0; i < 12; ++i)
      if (!run_expecting(version, 0)) std::exit(1);
  };
  usage_errors();
  versions();
  bench_support::compare_and_print("velm auth usage errors", "velm --version", rounds, usage_errors, versions);
  return 0;
}
