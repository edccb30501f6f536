/*
 * Hands main one exit status after two separate passes: the library's own table, then paired
 * timings that ignore its results.
 */
#include "ratio_reporter.h"

#include <unistd.h>

#include <cstdio>

int run_with_ratios(int argc, char** argv, std::vector<RatioPair> pairs) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so a mistyped one ends the run here,
  // before any timing.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colour codes go only to a terminal, keeping piped output plain.
  benchmark::ConsoleReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                              : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    const auto t = bench_support::interleave(p.rounds, p.run_subject, p.run_peer);
    std::printf("%s: median %.1f us; %s: median %.1f us (%d rounds)\n", p.subject.c_str(), t.subject_median() * 1e6,
                p.peer.c_str(), t.peer_median() * 1e6, t.rounds);
    // With two pairs, i = 0 prints a plain ratio and i = 1 the closing line.
    if (i + 1 == pairs.size()) bench_support::print_closing_ratio(p.subject, p.peer, t.ratio(), p.goal);
    else bench_support::print_ratio(p.subject, p.peer, t.ratio(), p.goal.measure);
  }
  return 0;
}
