// Reading the scene pass's output, the candidate list and its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_core/slide_detection/detection.h"
#include "app_core/slide_detection/scene_output.h"

namespace sd = app_core::slide_detection;

namespace {

std::vector<double> times_of(const std::vector<sd::SceneCandidate>& list) {
  std::vector<double> out;
  for (const auto& c : list) out.push_back(c.timestamp);
  return out;
}

TEST(SceneOutput, ShowinfoLinesGiveCandidatesInOutputOrder) {
  struct Case {
    const char* text;
    std::vector<double> times;
  };
  const Case cases[] = {
      {"", {}},
      {"[Parsed_showinfo_1 @ 0x1] n:   0 pts:  30720 pts_time:3       pos: 2645\n", {3.0}},
      // CR LF line ends; a last line without a line feed.
      {"[Parsed_showinfo_1 @ 0x1] n:0 pts_time:1.5 x\r\n[Parsed_showinfo_1 @ 0x1] n:1 pts_time:2.25", {1.5, 2.25}},
      // Another filter's report, and showinfo lines without a time.
      {"[Parsed_select_0 @ 0x1] pts_time:4\n[Parsed_showinfo_1 @ 0x1] config in time_base: 1/10240\n", {}},
      // NOPTS, and a blank after the key: nothing.
      {"[Parsed_showinfo_1 @ 0x1] pts_time:NOPTS\n[Parsed_showinfo_1 @ 0x1] pts_time: 5\n", {}},
      // Two readable times on one line: the second; an unreadable one after it changes nothing.
      {"showinfo pts_time:1 pts_time:2 pts_time:x\n", {2.0}},
      // Repeated and unsorted times stay as they are.
      {"showinfo pts_time:7\nshowinfo pts_time:7\nshowinfo pts_time:2\n", {7.0, 7.0, 2.0}},
      // A progress line glued in front of a report still counts.
      {"frame=    1 speed=0x    [Parsed_showinfo_2 @ 0x5] n:   1 pts:  61440 pts_time:6       pos: 1\n", {6.0}},
      // Unicode white space (a no-break space) separates pieces too.
      {"showinfo\xC2\xA0pts_time:8.5\xC2\xA0pos:1\n", {8.5}},
  };
  for (const auto& c : cases) {
    auto got = sd::parse_showinfo_timestamps(c.text);
    EXPECT_EQ(times_of(got), c.times) << c.text;
    for (const auto& g : got) EXPECT_EQ(g.score, 1.0);
  }
}

TEST(SceneOutput, MinimumGapIsMeasuredFromTheLastKeptCandidate) {
  struct Case {
    std::vector<double> in;
    double gap;
    std::vector<double> out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{}, 1.0, {}},
      {{4.0}, 1.0, {4.0}},
      {{0, 0.5, 1.2, 1.9, 3.0}, 1.0, {0, 1.2, 3.0}},
      {{0, 1.0, 2.0}, 1.0, {0, 1.0, 2.0}},  // an equal gap survives
      {{1, 1, 2}, 0.0, {1, 1, 2}},
      {{5, 3, 7}, 1.0, {5, 7}},  // an earlier time has a negative gap
      {{1, nan, 3}, 1.0, {1, 3}},
  };
  for (const auto& c : cases) {
    std::vector<sd::SceneCandidate> in;
    for (double t : c.in) in.push_back({t, 0.5});
    EXPECT_EQ(times_of(sd::filter_min_duration(in, c.gap)), c.out);
  }
}

TEST(Candidates, MergedThinnedAndTrimmed) {
  struct Case {
    const char* what;
    std::vector<double> scenes;
    double interval;
    double duration;
    double min_gap;
    std::optional<uint64_t> max_slides;
    std::vector<double> times;
    std::vector<double> scores;
    uint64_t total;
  };
  const Case cases[] = {
      {"scene changes and samples", {0.2, 3.1}, 5, 12, 1.0, {}, {0.2, 3.1, 6, 11}, {1, 1, 0.5, 0.5}, 5},
      // A scene change near a sample replaces it: the change is the real transition.
      {"change next to a sample", {1.2}, 5, 4, 1.0, {}, {1.2}, {1}, 1},
      {"two apart by exactly the spacing", {2.0, 2.5}, 0, 0, 0.0, {}, {1.0, 2.0, 2.5}, {1, 1, 1}, 3},
      {"start candidate then min-duration", {1.6}, 0, 0, 1.0, {}, {1.0}, {1}, 2},
      {"nothing at all", {}, 0, 0, 1.0, {}, {1.0}, {1}, 1},
      {"duration of one second: no sample", {}, 5, 1.0, 1.0, {}, {1.0}, {1}, 1},
      {"earliest kept by max_slides", {2, 4, 6, 8}, 0, 0, 1.0, 2, {1.0, 2}, {1, 1}, 5},
      {"max_slides 0", {2, 4}, 0, 0, 1.0, 0, {}, {}, 3},
      // A sample half a second before a change would keep the old slide and
      // drop the change under the minimum duration: it gives way instead.
      {"sample just before a change", {6.5}, 5, 12, 1.0, {}, {1, 6.5, 11}, {0.5, 1, 0.5}, 3},
  };
  for (const auto& c : cases) {
    sd::SlideDetectionSettings settings;
    settings.min_slide_duration = c.min_gap;
    settings.max_slides = c.max_slides;
    std::vector<sd::SceneCandidate> scenes;
    for (double t : c.scenes) scenes.push_back({t, 1.0});
    auto plan = sd::plan_candidates(scenes, sd::sample_times(c.interval, c.duration), settings);
    EXPECT_EQ(times_of(plan.candidates), c.times) << c.what;
    std::vector<double> scores;
    for (const auto& x : plan.candidates) scores.push_back(x.score);
    EXPECT_EQ(scores, c.scores) << c.what;
    EXPECT_EQ(plan.total_scenes_detected, c.total) << c.what;
  }
}

TEST(Candidates, SampleIntervalIsClampedAndTimeLimitsGrowWithTheVideo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, double> intervals[] = {
      {5.0, 5.0}, {0.0, 0.0}, {-3.0, 0.0}, {nan, 0.0}, {1e-300, sd::kMinSampleInterval}, {0.1, 0.5}};
  for (auto [in, out] : intervals) EXPECT_EQ(sd::effective_sample_interval(in), out) << in;
  // A tiny interval still ends: at most two samples a second.
  EXPECT_EQ(sd::sample_times(sd::effective_sample_interval(1e-300), 11.0).size(), 20u);
  EXPECT_EQ(sd::sample_times(5.0, 12.0), (std::vector<double>{1, 6, 11}));
  EXPECT_TRUE(sd::sample_times(5.0, std::numeric_limits<double>::infinity()).empty());

  EXPECT_GE(sd::pass_time_limit(10.0), 300u);
  // A two-hour lecture gets far more than a short clip, and more than its own length.
  EXPECT_GT(sd::pass_time_limit(7200.0), 7200u);
  EXPECT_GT(sd::pass_time_limit(7200.0), sd::pass_time_limit(600.0));
  EXPECT_GE(sd::pass_time_limit(std::nullopt), 7200u);
}

}  // namespace

// The picture measure's lines as the pass prints them, and which of its
// changes are slide changes: short ones that settle, not already found by
// the scene score, and not moving pictures.
TEST(Candidates, MeasuredChangesThatSettle) {
  const std::string lines =
      "[Parsed_metadata_9 @ 0x55] frame:0    pts:1       pts_time:0.25\n"
      "[Parsed_metadata_9 @ 0x55] lavfi.signalstats.YAVG=0\n"
      "[Parsed_showinfo_2 @ 0x56] n:   0 pts:  12800 pts_time:1       duration:512\n"
      "[Parsed_metadata_9 @ 0x55] frame:1    pts:2       pts_time:0.5\n"
      "[Parsed_metadata_9 @ 0x55] lavfi.signalstats.YAVG=25.5\n"
      "[Parsed_metadata_9 @ 0x55] frame:2    pts:3       pts_time:0.75\n"
      "[Parsed_metadata_9 @ 0x55] lavfi.signalstats.YAVG=nonsense\n"
      "[Parsed_metadata_9 @ 0x55] lavfi.signalstats.YAVG=7\n";
  const auto points = sd::parse_measure_lines(lines);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].timestamp, 0.25);
  EXPECT_EQ(points[0].changed, 0.0);
  EXPECT_EQ(points[1].timestamp, 0.5);
  EXPECT_DOUBLE_EQ(points[1].changed, 0.1);

  struct Case {
    const char* what;
    std::vector<double> changed;  // one look every 0.25 s from 0.25 s
    std::vector<double> scenes;
    std::vector<double> found;
  };
  const double big = 0.01, none = 0.0, noise = sd::kMeasureChange / 2;
  const Case cases[] = {
      {"one change that holds", {none, none, big, none, noise}, {}, {0.75}},
      {"a fade over three looks ends at its last", {none, big, big, big, none}, {}, {1.0}},
      {"the scene score saw it already", {none, big, none}, {0.6}, {}},
      {"moving pictures never settle", {none, big, big, big, big, big, none}, {}, {}},
      {"a change at the very end has no still look after it", {none, none, big}, {}, {}},
      {"two changes", {big, none, none, big, none}, {}, {0.25, 1.0}},
  };
  for (const auto& c : cases) {
    std::vector<sd::MeasurePoint> series;
    for (std::size_t i = 0; i < c.changed.size(); ++i) series.push_back({0.25 * static_cast<double>(i + 1), c.changed[i]});
    std::vector<sd::SceneCandidate> scenes;
    for (double t : c.scenes) scenes.push_back({t, 1.0});
    EXPECT_EQ(sd::settled_changes(series, scenes), c.found) << c.what;
  }
}
