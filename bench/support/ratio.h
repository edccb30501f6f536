// How every benchmark reports: the subject and its named peer are timed in
// one run, interleaved (subject, peer, subject, peer, ... with the first of
// each round alternating), so both see the same machine load, and the last
// line of the output is their ratio, saying what it divides and which way
// is better:
//
//   ratio time <subject> / <peer> = 0.812 (lower is better; goal <= 1.05: met)
//   ratio speed <subject> / <peer> = 0.750 (higher is better; goal >= 0.9: missed)
//
// The closing line (`print_closing_ratio`) also gives the benchmark's goal
// and whether this run met it; a missed goal is reported, not an error exit
// (benchmarks measure, they do not gate). A side that fails or answers
// wrongly ends the benchmark with a message and a non-zero exit.
// (`Measure` names the other quantities a benchmark may divide.)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

// A round in which either side took more than this many times its own
// median round ran on a disturbed machine (a neighbour's burst, a page-cache
// flush, the machine swapping, steal time from the host). Both sides are
// looked at: a burst that lands on one side's run alone stretches that side
// only, and a round whose yardstick or subject stretched says nothing of the
// other. Such a round is named on a line of its own, so a subject that is
// slow in a pattern shows there rather than hiding.
inline constexpr double kDisturbedFactor = 2.0;

// One run of the comparison: the wall time of each side in every round. The
// ratio is the median of the per-round ratios of the undisturbed rounds, so
// neither a disturbed round nor one noisy round moves it; the disturbed
// rounds are named on their own line (`report_disturbed`).
struct Interleaved {
  std::vector<double> subject_runs;  // seconds, one per round
  std::vector<double> peer_runs;
  int rounds = 0;
  double subject_s = 0;  // summed, for throughput lines
  double peer_s = 0;
  double ratio() const;
  double subject_median() const;
  double peer_median() const;
  // Rounds (from 0) in which a side took more than kDisturbedFactor times
  // its own median round.
  std::vector<std::size_t> disturbed_rounds() const;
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

// The rounds (from 0) in which either side's figure (a time, or the time a
// request took: lower is quicker) was more than kDisturbedFactor times that
// side's median; for loops of their own that keep no Interleaved.
inline std::vector<std::size_t> disturbed_rounds_of(const std::vector<double>& subject,
                                                    const std::vector<double>& peer) {
  std::vector<std::size_t> out;
  const double usual_subject = median(subject), usual_peer = median(peer);
  auto stretched = [](const std::vector<double>& side, double usual, std::size_t i) {
    return i < side.size() && usual > 0 && side[i] > kDisturbedFactor * usual;
  };
  for (std::size_t i = 0; i < std::max(subject.size(), peer.size()); ++i)
    if (stretched(subject, usual_subject, i) || stretched(peer, usual_peer, i)) out.push_back(i);
  return out;
}

inline std::vector<std::size_t> Interleaved::disturbed_rounds() const {
  return disturbed_rounds_of(subject_runs, peer_runs);
}

inline double Interleaved::ratio() const {
  const auto disturbed = disturbed_rounds();
  std::vector<double> per_round;
  for (size_t i = 0; i < subject_runs.size() && i < peer_runs.size(); ++i)
    if (peer_runs[i] > 0 && std::find(disturbed.begin(), disturbed.end(), i) == disturbed.end())
      per_round.push_back(subject_runs[i] / peer_runs[i]);
  return median(per_round);
}

// One line per disturbed round, naming the side (or sides) that stretched
// and saying the round is left out of the ratio; `unit` is what the figures
// are ("s", "s CPU", "ms a request"), `what` the comparison's name when a
// benchmark runs several ("ranges: round 3 disturbed: ...").
inline void report_disturbed_rounds(const std::vector<double>& subject, const std::vector<double>& peer,
                                    const char* unit = "s", const std::string& what = "") {
  const double usual_subject = median(subject), usual_peer = median(peer);
  for (std::size_t i : disturbed_rounds_of(subject, peer)) {
    std::string sides;
    auto add = [&](const char* who, const std::vector<double>& side, double usual) {
      if (i >= side.size() || !(usual > 0) || side[i] <= kDisturbedFactor * usual) return;
      char text[160];
      std::snprintf(text, sizeof text, "%sthe %s took %.4f %s against its median %.4f %s", sides.empty() ? "" : " and ",
                    who, side[i], unit, usual, unit);
      sides += text;
    };
    add("subject", subject, usual_subject);
    add("peer", peer, usual_peer);
    std::printf("%s%sround %zu disturbed: %s (the machine was busy); left out of the ratio\n", what.c_str(),
                what.empty() ? "" : ": ", i + 1, sides.c_str());
  }
  std::fflush(stdout);
}
inline void report_disturbed(const Interleaved& r, const char* unit = "s") {
  report_disturbed_rounds(r.subject_runs, r.peer_runs, unit);
}
inline double Interleaved::subject_median() const { return median(subject_runs); }
inline double Interleaved::peer_median() const { return median(peer_runs); }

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

// The fewest rounds any comparison runs: five rounds did not hold under load
// (the median of per-round ratios and the ratio of medians parted by a
// quarter), nine do. A benchmark whose round takes longer than a minute
// may run as few as kMinLongRounds (`interleave_at_least`).
inline constexpr int kMinRounds = 9;
inline constexpr int kMinLongRounds = 5;

// Runs `rounds` rounds (at least `least`) of one subject run and one peer
// run, the side that goes first alternating from round to round. Both sides
// must be given the same work, input, settings and warm state: warm both up
// (or neither) before calling.
// `prepare`, when given, runs untimed before every round (fresh inputs).
inline Interleaved interleave_at_least(int least, int rounds, const std::function<void()>& subject,
                                       const std::function<void()>& peer, const std::function<void()>& prepare) {
  Interleaved out;
  rounds = std::max(rounds, least);
  for (int i = 0; i < rounds; ++i) {
    if (prepare) prepare();
    double s = 0, p = 0;
    if (i % 2 == 0) {
      s = seconds_of(subject);
      p = seconds_of(peer);
    } else {
      p = seconds_of(peer);
      s = seconds_of(subject);
    }
    out.subject_runs.push_back(s);
    out.peer_runs.push_back(p);
    out.subject_s += s;
    out.peer_s += p;
  }
  out.rounds = rounds;
  report_disturbed(out);
  return out;
}

// The usual comparison: at least kMinRounds rounds.
inline Interleaved interleave(int rounds, const std::function<void()>& subject, const std::function<void()>& peer,
                              const std::function<void()>& prepare = {}) {
  return interleave_at_least(kMinRounds, rounds, subject, peer, prepare);
}

// As interleave, for sides that answer whether they succeeded: a failed run
// ends the benchmark.
inline Interleaved interleave_checked(int rounds, const std::function<bool()>& subject,
                                      const std::function<bool()>& peer) {
  auto check = [](const std::function<bool()>& work) {
    return [&work] {
      if (!work()) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
      }
    };
  };
  return interleave(rounds, check(subject), check(peer));
}

// What a ratio divides, and so which way is better: times (wall or
// processor) are better lower, speeds (bytes or requests a second) higher.
enum class Measure { Time, CpuTime, Speed };

inline const char* measure_word(Measure m) {
  switch (m) {
    case Measure::CpuTime: return "CPU time";
    case Measure::Speed: return "speed";
    case Measure::Time: break;
  }
  return "time";
}

inline const char* better_way(Measure m) { return m == Measure::Speed ? "higher is better" : "lower is better"; }

// A ratio line before the closing one,
// `ratio time <subject> / <peer> = 0.812 (lower is better)`.
inline void print_ratio(const std::string& subject, const std::string& peer, double ratio,
                        Measure m = Measure::Time) {
  std::fflush(stdout);
  std::printf("ratio %s %s / %s = %.3f (%s)\n", measure_word(m), subject.c_str(), peer.c_str(), ratio,
              better_way(m));
  std::fflush(stdout);
}

// What a benchmark's closing ratio should reach: at most `bound` for times,
// at least `bound` for speeds.
struct Goal {
  double bound = 1;
  Measure measure = Measure::Time;
  bool met_by(double ratio) const { return measure == Measure::Speed ? ratio >= bound : ratio <= bound; }
};
inline Goal time_at_most(double bound) { return {bound, Measure::Time}; }
inline Goal cpu_time_at_most(double bound) { return {bound, Measure::CpuTime}; }
inline Goal speed_at_least(double bound) { return {bound, Measure::Speed}; }

// How a benchmark without an outside program or library to compare with
// names its peer (a build of its own, or ours done another way).
inline std::string own_peer(const std::string& peer) { return peer + " (no outside peer: ours against ours)"; }

// How a closing line names a peer that does less than the subject (`cat`
// copying the bytes a command's reply would carry, `/bin/true` for a start):
// a floor no subject doing the whole work can go below, not a peer doing
// the same work; the goal is a multiple of it.
inline std::string floor_peer(const std::string& peer) {
  return peer + " (a floor: less work than the subject, not a peer doing the same)";
}

// The closing line, printed last:
// `ratio time <subject> / <peer> = 0.812 (lower is better; goal <= 1.05: met)`.
inline void print_closing_ratio(const std::string& subject, const std::string& peer, double ratio, Goal goal) {
  std::fflush(stdout);
  std::printf("ratio %s %s / %s = %.3f (%s; goal %s %g: %s)\n", measure_word(goal.measure), subject.c_str(),
              peer.c_str(), ratio, better_way(goal.measure), goal.measure == Measure::Speed ? ">=" : "<=",
              goal.bound, goal.met_by(ratio) ? "met" : "missed");
  std::fflush(stdout);
}

// Ends the benchmark when a side's answer is wrong: a figure of work that
// was not done right says nothing.
inline void check_result(bool right, const std::string& what) {
  if (right) return;
  std::fflush(stdout);
  std::fprintf(stderr, "wrong result: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace bench_support

namespace bench_support {

// The usual whole comparison: runs the rounds, prints each side's median time
// and the ratio line (the closing one, with its goal, when `goal` is given),
// and answers the result for any further lines.
inline Interleaved compare_and_print(const std::string& subject_name, const std::string& peer_name, int rounds,
                                     const std::function<void()>& subject, const std::function<void()>& peer,
                                     const std::optional<Goal>& goal = std::nullopt) {
  Interleaved r = interleave(rounds, subject, peer);
  std::printf("%s: median %.4f s over %d rounds\n", subject_name.c_str(), r.subject_median(), r.rounds);
  std::printf("%s: median %.4f s over %d rounds\n", peer_name.c_str(), r.peer_median(), r.rounds);
  if (goal) print_closing_ratio(subject_name, peer_name, r.ratio(), *goal);
  else print_ratio(subject_name, peer_name, r.ratio());
  return r;
}

}  // namespace bench_support
