// Prints, after the usual table, each benchmark's time as a ratio to its
// named peer measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // (subject, peer) benchmark names.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks with the reporter; returns main's status.
int run_with_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs);
