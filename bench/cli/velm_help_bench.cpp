// Start-to-exit of `velm --help` with a cached manifest of 2,000 commands
// (read, grouped, sorted, padded, printed) against `gojq -r` and `jq -r`
// printing the same grouped, padded listing from the same file; the closing
// line is against the faster of the two. Goal: ratio at most 1.5 (the
// program maps no GTK, WebKit, language-model or image library to do it).
//
//   bench_velm_help [rounds]   default 9
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/velm_home.h"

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


}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  bench_cli::BenchHome home(2000);
  return bench_cli::compare_listing_with_jq(home, VELMORA_EXE, "--help", kJqListing, rounds, kStartsPerRound,
                                            "velm --help (2,000 cached commands)", bench_support::time_at_most(1.5));
}
