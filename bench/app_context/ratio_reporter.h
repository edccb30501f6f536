// Runs the registered benchmarks (the usual table), then times each subject
// in turns with its named peer and prints their ratios; the last pair's is
// the closing line, with its goal (bench_support::print_closing_ratio).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "support/ratio.h"

struct RatioPair {
  std::string subject, peer;          // how the lines name them
  std::function<void()> run_subject;  // one run of each
  std::function<void()> run_peer;
  int rounds = 200;
  bench_support::Goal goal;  // what the ratio should reach
};

// Runs the benchmarks and the interleaved pairs; returns main's status.
int run_with_ratios(int argc, char** argv, std::vector<RatioPair> pairs);
