// How every benchmark reports: the subject and its named peer are timed in
// one run, interleaved (subject, peer, subject, peer, ... with the first of
// each round alternating), so both see the same machine load, and the last
// line of the output is their ratio:
//
//   ratio <subject> / <peer> = 1.234
//
// (time of the subject over time of the peer: below 1 is faster than the
// peer; for throughputs the benchmark says which way round it divides.)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench_support {

struct Interleaved {
  double subject_s = 0;  // summed wall time of every subject run
  double peer_s = 0;
  int rounds = 0;
  double ratio() const { return peer_s > 0 ? subject_s / peer_s : 0; }
};

inline double seconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The middle value of a set of timings (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The wall time of `work`, which answers whether it succeeded; a failed run
// ends the benchmark.
inline double seconds_of_checked(const std::function<bool()>& work) {
  bool ok = true;
  double s = seconds_of([&] { ok = work(); });
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return s;
}

// Runs `rounds` rounds of one subject run and one peer run.
inline Interleaved interleave(int rounds, const std::function<void()>& subject, const std::function<void()>& peer) {
  Interleaved out;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      out.subject_s += seconds_of(subject);
      out.peer_s += seconds_of(peer);
    } else {
      out.peer_s += seconds_of(peer);
      out.subject_s += seconds_of(subject);
    }
  }
  out.rounds = rounds;
  return out;
}

// The closing line; call it last.
inline void print_ratio(const std::string& subject, const std::string& peer, double ratio) {
  std::fflush(stdout);
  std::printf("ratio %s / %s = %.3f\n", subject.c_str(), peer.c_str(), ratio);
  std::fflush(stdout);
}

}  // namespace bench_support
