// The closing line of a benchmark with two goals: its ratio's bound and a
// figure of the subject's own (a latency, a throughput, an accuracy). Both
// are said on the one line, and it says "met" only when both are:
//
//   ratio time <subject> / <peer> = 0.812 (lower is better; goal <= 3 and
//     a call under 50 ms (median 0.071 ms): met)
#pragma once

#include <cstdio>
#include <string>

#include "support/ratio.h"

namespace bench_support {

// The second goal: what it asks, with the figure this run reached (said as
// it is, "a call under 50 ms (median 0.071 ms)"), and whether it was met.
struct OwnGoal {
  std::string text;
  bool met = false;
};

inline void print_closing_ratio(const std::string& subject, const std::string& peer, double ratio, Goal goal,
                                const OwnGoal& also) {
  std::fflush(stdout);
  std::printf("ratio %s %s / %s = %.3f (%s; goal %s %g and %s: %s)\n", measure_word(goal.measure), subject.c_str(),
              peer.c_str(), ratio, better_way(goal.measure), goal.measure == Measure::Speed ? ">=" : "<=",
              goal.bound, also.text.c_str(), goal.met_by(ratio) && also.met ? "met" : "missed");
  std::fflush(stdout);
}

}  // namespace bench_support
