#include "ratio_reporter.h"

#include <cstdio>

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  // Keyed by the name before any "/argument" part; with repetitions the mean
  // stands for the benchmark.
  for (const auto& r : runs) {
    if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
    std::string name = r.benchmark_name();
    times_[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
  }
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  for (const auto& [subject, peer] : pairs_) {
    auto s = times_.find(subject), p = times_.find(peer);
    if (s == times_.end() || p == times_.end() || p->second <= 0) continue;
    std::printf("ratio %s / %s = %.3f\n", subject.c_str(), peer.c_str(), s->second / p->second);
  }
}

int run_with_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
