// Start-to-exit of `velm commands` with a fresh cached manifest of 2,000
// commands (read, filtered, sorted, padded, printed; no request) against
// `jq -r` printing the same listing from the same file.
//
//   bench_velm_commands [rounds]   default 9
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cli/velm_home.h"
#include "support/peer_process.h"
#include "support/ratio.h"

namespace {

// Visible entries sorted by their words joined with blanks, names padded to
// the longest (at least 20), the first line of the summary or description
// cut to 80 characters.
constexpr const char* kJqListing =
    ".commands | map(select((.hidden // false) | not) | . + {n: (.command | join(\" \"))})"
    " | ([.[].n | length] + [20] | max) as $w"
    " | sort_by(.n)[]"
    " | \"  velm \" + .n + (\" \" * ($w - (.n | length))) + \"  \""
    " + ((.summary // .description // \"\") | split(\"\\n\")[0]"
    " | if length > 80 then .[0:77] + \"...\" else . end)";

constexpr int kStartsPerRound = 10;
// No service answers here: the fresh cache must serve alone.
constexpr const char* kApi = "http://127.0.0.1:9/api";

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
  ::setenv("VELM_API_URL", kApi, 1);
  std::ofstream(home.manifest().string() + ".source") << kApi << "/cli-manifest.json";
  const std::vector<std::string> velm = {VELMORA_EXE, "commands"};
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
  const int velm_lines = output_lines(std::string("'") + VELMORA_EXE + "' commands");
  const int jq_lines = output_lines("jq -r '" + std::string(kJqListing) + "' '" + home.manifest().string() + "'");
  std::printf("velm commands prints %d lines, jq %d listing lines\n", velm_lines, jq_lines);
  if (jq_lines < 1900 || velm_lines < jq_lines) {
    std::fprintf(stderr, "the listing is missing from an output\n");
    return 1;
  }
  starts(velm)();
  starts(jq)();
  bench_support::compare_and_print("velm commands (2,000 cached commands)", "jq -r listing", rounds, starts(velm),
                                   starts(jq));
  return 0;
}
