// Start-to-exit of `velm auth` usage errors (the grammar, the help text and
// the exit) against `velm --version` (answered before the grammar): the
// grammar must add next to nothing to a start (goal: at most 1.05). No
// outside program parses this grammar, so the peer is velm itself, and the
// closing line says so. Both sides run through the
// `velm` shim, as users start it, after a comparison of the bare executable.
// A round is 60 starts of each side (about a second at load 15): with 12,
// one start slowed by a neighbour moved a round's ratio by more than the
// goal's 5 %, and the verdict flipped from run to run. Every start, timed
// ones too, is held to what it printed: the exit code, the help text and
// the error line of each usage error, the version line (both outputs read
// whole through pipes on both sides), against the first start's texts,
// which are checked for what they must say.
//
//   bench_velm_grammar [rounds]   default 9
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli/velm_home.h"
#include "support/peer_process.h"
#include "support/ratio.h"

namespace {

// Starts of each side in a round.
constexpr int kStarts = 60;

// The usage errors timed, each with the words its error line must hold.
const std::vector<std::pair<std::vector<std::string>, std::string>> kErrors = {
    {{"auth", "bogus"}, "Unknown auth action: bogus"},
    {{"auth", "set-token"}, "set-token requires a token argument"},
    {{"auth", "--version"}, "Unknown auth action: --version"}};

std::vector<std::string> with_program(const std::string& velm, const std::vector<std::string>& args) {
  std::vector<std::string> argv{velm};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// What each start of the comparison must print, by its command line: the
// first start's texts, once they were found to say what they must.
class Expected {
 public:
  void learn(const std::vector<std::string>& argv, const bench_support::Printed& first) { texts_[argv] = first; }
  void check(const std::vector<std::string>& argv) const {
    const auto got = bench_support::run_printed(argv);
    const auto& want = texts_.at(argv);
    std::string what;
    for (const auto& a : argv) what += (what.empty() ? "" : " ") + a;
    bench_support::check_result(got.exit_code == want.exit_code && got.out == want.out && got.err == want.err,
                                what + " printed other texts or ended otherwise than its first start (exit " +
                                    std::to_string(got.exit_code) + ", output \"" + got.out.substr(0, 200) +
                                    "\", error \"" + got.err.substr(0, 200) + "\")");
  }

 private:
  std::map<std::vector<std::string>, bench_support::Printed> texts_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  bench_cli::BenchHome home(10);
  const std::string shim = home.velm_shim(VELMORA_EXE);
  // The first start of each, as the texts every timed start must repeat:
  // the usage text on standard output and the error on standard error,
  // exit 1; one version line, exit 0.
  Expected expected;
  for (const auto& velm : {std::string(VELMORA_EXE), shim}) {
    for (const auto& [args, error] : kErrors) {
      const auto first = bench_support::run_printed(with_program(velm, args));
      bench_support::check_result(first.exit_code == 1 && first.out.find("velm auth <ACTION>") != std::string::npos &&
                                      first.err.find(error) != std::string::npos,
                                  "velm " + args[0] + " " + args[1] + " did not print the usage text and \"" +
                                      error + "\" with exit 1 (exit " + std::to_string(first.exit_code) + ", error \"" +
                                      first.err.substr(0, 200) + "\")");
      expected.learn(with_program(velm, args), first);
    }
    const auto version = bench_support::run_printed({velm, "--version"});
    bench_support::check_result(version.exit_code == 0 && version.out.rfind("Velmora ", 0) == 0 &&
                                    version.out.find('\n') == version.out.size() - 1 && version.err.empty(),
                                "velm --version did not print one version line (\"" + version.out.substr(0, 200) + "\")");
    expected.learn({velm, "--version"}, version);
  }
  auto usage_errors = [&expected](const std::string& velm) {
    return [velm, &expected] {
      for (int i = 0; i < kStarts / 3; ++i)
        for (const auto& e : kErrors) expected.check(with_program(velm, e.first));
    };
  };
  auto versions = [&expected](const std::string& velm) {
    return [velm, &expected] {
      for (int i = 0; i < kStarts; ++i) expected.check({velm, "--version"});
    };
  };
  bench_support::compare_and_print("velm auth usage errors (bare executable)",
                                   bench_support::own_peer("velm --version (bare executable)"), rounds,
                                   usage_errors(VELMORA_EXE), versions(VELMORA_EXE));
  bench_support::compare_and_print("velm auth usage errors (through the velm shim)",
                                   bench_support::own_peer("velm --version (through the velm shim)"), rounds,
                                   usage_errors(shim), versions(shim), bench_support::time_at_most(1.05));
  return 0;
}
