// Runs the registered benchmarks (the usual table), then times each subject
// in turns with its named peer and prints their ratios; the last pair's is
// the closing line (bench_support::print_ratio).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

struct RatioPair {
  std::string subject, peer;          // how the lines name them
  std::function<void()> run_subject;  // one run of each
  std::function<void()> run_peer;
  int rounds = 200;
};

// Runs the benchmarks and the interleaved pairs; returns main's status.
int run_with_ratios(int argc, char** argv, std::vector<RatioPair> pairs);
