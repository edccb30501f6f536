// Start-to-exit of `velm --help` with a cached manifest of 2,000 commands
// (read, grouped, sorted, padded, printed) against `jq -r` printing the same
// grouped, padded listing from the same file. Goal: ratio at most 1.0.
//
//   bench_velm_help [rounds]   default 9
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/velm_home.h"
#include "support/peer_process.h"
#include "support/ratio.h"

namespace {

// The listing of the top-level help: visible commands grouped under
// "(top-level)" or their first word, by the words joined with "/" inside a
// group, names padded to the longest (at least 20), the first line of the
// summary or description.
constexpr const char* kJqListing =
    ".commands | map(select((.hidden // false) | not) | select(.command | length > 0)"
    " | . + {g: (if (.command | length) == 1 then \"(top-level)\" else .command[0] end),"
    " n: (.command | join(\" \")), k: (.command | join(\"/\"))})"
    " | ([.[].n | length] + [20] | max) as $w"
    " | group_by(.g)[] | sort_by(.k)[]"
    " | \"    \" + .n + (\" \" * ($w - (.n | length) + 1)) + \" \""
    " + ((.summary // .description // \"\") | split(\"\\n\")[0])";

constexpr int kStartsPerRound = 10;

// Lines of a program's output, so both sides are seen to print the listing.
int output_lines(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  int lines = 0;
  for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
  ::pclose(pipe);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  bench_cli::BenchHome home(2000);
  const std::vector<std::string> velm = {VELMORA_EXE, "--help"};
  const std::vector<std::string> jq = {"jq", "-r", kJqListing, home.manifest().string()};
  auto starts = [](const std::vector<std::string>& argv) {
    return [argv] {
      for (int i = 0; i < kStartsPerRound; ++i)
        if (!bench_support::run_quiet(argv)) {
          std::fprintf(stderr, "a run of %s failed\n", argv[0].c_str());
          std::exit(1);
        }
    };
  };
  const int velm_lines = output_lines(std::string("'") + VELMORA_EXE + "' --help");
  const int jq_lines = output_lines("jq -r '" + std::string(kJqListing) + "' '" + home.manifest().string() + "'");
  std::printf("velm --help prints %d lines, jq %d listing lines\n", velm_lines, jq_lines);
  if (jq_lines < 1900 || velm_lines < jq_lines) {
    std::fprintf(stderr, "the listing is missing from an output\n");
    return 1;
  }
  starts(velm)();
  starts(jq)();
  bench_support::compare_and_print("velm --help (2,000 cached commands)", "jq -r listing", rounds, starts(velm),
                                   starts(jq));
  return 0;
}
