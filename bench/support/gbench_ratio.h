// For benchmarks written with Google Benchmark whose subject and peer run in
// turns inside one benchmark loop and leave their ratio in a counter: runs
// every registered benchmark, then prints that counter as the last line
// (bench_support::print_closing_ratio).
//
//   int main(int argc, char** argv) {
//     return bench_support::run_and_print_ratio(argc, argv, {"BM_VersionAgainstTrue", "ratio",
//                                                            "velmora --version", "/bin/true",
//                                                            bench_support::time_at_most(2)});
//   }
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/ratio.h"

namespace bench_support {

struct RatioCounter {
  std::string benchmark;  // the benchmark's name, or the start of it ("BM_X/0" for an argument)
  std::string counter;    // the counter that holds subject / peer
  std::string subject;    // how the closing line names the two sides
  std::string peer;
  Goal goal;  // what the counter divides and should reach (a throughput's is speed_at_least)
};

class CounterReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so the closing line stays plain text in a pipe.
  explicit CounterReporter(RatioCounter what)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), what_(std::move(what)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.benchmark_name().rfind(what_.benchmark, 0) != 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      if (auto it = run.counters.find(what_.counter); it != run.counters.end()) ratio_ = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ratio_ >= 0) print_closing_ratio(what_.subject, what_.peer, ratio_, what_.goal);
  }
  bool has_ratio() const { return ratio_ >= 0; }

 private:
  RatioCounter what_;
  double ratio_ = -1;  // none yet
};

inline int run_and_print_ratio(int argc, char** argv, RatioCounter what) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CounterReporter reporter(std::move(what));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.has_ratio()) return 0;
  // The benchmark ended in an error (a side failed or answered wrongly).
  std::fprintf(stderr, "no ratio: the benchmark failed\n");
  return 1;
}

}  // namespace bench_support
