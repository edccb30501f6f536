// Start-to-exit of `velm commands` with a fresh cached manifest of 2,000
// commands (read, filtered, sorted, padded, printed; no request) against
// `gojq -r` and `jq -r` printing the same listing from the same file; the
// closing line is against the faster of the two. Goal: ratio at most 1.5.
//
//   bench_velm_commands [rounds]   default 9
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cli/velm_home.h"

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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  bench_cli::BenchHome home(2000);
  ::setenv("VELM_API_URL", kApi, 1);
  std::ofstream(home.manifest().string() + ".source") << kApi << "/cli-manifest.json";
  return bench_cli::compare_listing_with_jq(home, VELMORA_EXE, "commands", kJqListing, rounds, kStartsPerRound,
                                            "velm commands (2,000 cached commands)", bench_support::time_at_most(1.5));
}
