// Slide-transition detection: one picture per slide of a lecture, slide show
// or screen recording on the local disk, each with a time it is on screen.
//
// One FFmpeg pass decodes the video once: it reports every frame whose scene
// score passes the threshold and writes exactly that frame (the first of the
// new slide), and it writes an evenly spaced sample frame every
// `sample_interval` seconds from 1 s on. The same pass measures, up to four
// times a second, how much of a small colour thumbnail changed since the
// last look: a change the scene score is too coarse to see (a line of text
// rewritten on a still page, red to a blue of the same brightness) that then
// holds still is a candidate at the time it happened. The candidates are
// merged, thinned and trimmed; candidates without a picture from that pass
// take one from the batch screenshot service. Pictures that repeat the last kept slide (close
// hash, close mean colour and, for two light pages, the same lines of text)
// are dropped.
//
// Each run writes into a fresh folder of its own under
// "<cache>/screenshots/video_<key>_slides/"; when it ends it keeps only the
// pictures of the slides it returns, and removes the folders of earlier runs
// for the same video that are no longer running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/slide_detection/records.h"
#include "app_core/slide_detection/scene_output.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::slide_detection {

// Shortest usable sample spacing: candidates closer than this are thinned
// away anyway, and a tinier step would never finish the sampling.
inline constexpr double kMinSampleInterval = 0.5;
// Candidates closer than this to the last kept one are dropped.
inline constexpr double kCandidateSpacing = 0.5;
// Mean colour difference (0..255, any channel) above which two pictures with
// close hashes are still different slides (plain slides all hash alike).
inline constexpr double kColourDifference = 12.0;

// The picture-change measure: looks per second of video, the thumbnail's
// size, the level (0..255, in brightness or either colour difference) by
// which a thumbnail pixel must change to count, and the share of changed
// pixels that makes a change of picture.
inline constexpr int kMeasureRate = 4;
inline constexpr int kMeasureWidth = 160;
inline constexpr int kMeasureHeight = 90;
inline constexpr int kMeasurePixelChange = 20;
inline constexpr double kMeasureChange = 0.001;
// A change that goes on longer than this (moving pictures, a slow fade that
// never settles) is no slide change of its own.
inline constexpr int kMeasureLongestChange = 4;

// The filter chain (after the pass's split) that prints the measure.
std::string measure_filter();

// The changes the measure saw that settled: the time of the last look of
// each run of changed looks no longer than `kMeasureLongestChange`, when a
// still look follows it. `scenes` are the scene pass's own changes: a
// change within `kCandidateSpacing` of one of them is already found.
std::vector<double> settled_changes(const std::vector<MeasurePoint>& points, const std::vector<SceneCandidate>& scenes);

// The interval actually used: not-a-number and values of 0 or less mean no
// samples (0); positive values below the minimum are raised to it.
double effective_sample_interval(double requested);

// The uniform sample times: 1, 1 + interval, ... while below `duration`.
std::vector<double> sample_times(double interval, double duration);

// The candidate list and `total_scenes_detected` (its length before the
// minimum-duration filter).
struct CandidatePlan {
  std::vector<SceneCandidate> candidates;
  std::uint64_t total_scenes_detected = 0;
};
// Scene changes and samples merged in time order; a sample closer than the
// spacing to a scene change gives way to it, otherwise the earlier of two
// close candidates stays; a sample less than the minimum duration before a
// change gives way to it too; the start candidate (1 s) leads when nothing
// starts by 1.5 s; then the minimum-duration filter and `max_slides`.
CandidatePlan plan_candidates(std::vector<SceneCandidate> scenes, const std::vector<double>& samples,
                              const SlideDetectionSettings& settings);

// The number in the frames folder's name: SipHash-1-3 (zero keys) over the
// path's bytes and one 0xFF byte.
std::uint64_t video_key(const std::string& local_path);

// Time limit of the detection pass for a video of `duration` seconds
// (unknown: `std::nullopt`): grows with the duration, never under 300 s.
std::uint64_t pass_time_limit(std::optional<double> duration);

// The picture stage's entry for one kept slide candidate.
struct SlidePicture {
  double timestamp = 0.0;
  std::string file_path;
  std::string filename;
  bool success = false;
};

// The repeat test over pictures in time order, against the last kept one.
// `scores` are the candidates' scores by position.
struct DedupOutcome {
  std::vector<SlideInfo> slides;
  std::uint64_t duplicates_removed = 0;
};
DedupOutcome remove_repeats(const std::vector<SlidePicture>& pictures, const std::vector<double>& scores,
                            const SlideDetectionSettings& settings);

// The work routine; blocks its thread for the FFmpeg runs.
runtime::Result<SlideDetectionResult> run_slide_detection(const shell::App& app, const ffmpeg::ToolContext& ctx,
                                                          const std::string& video_path,
                                                          const SlideDetectionConfig& config);

// Command "detect_slide_transitions": keys `videoPath`, `config`.
runtime::Result<SlideDetectionResult> detect_slide_transitions(const shell::App& app, const ffmpeg::ToolContext& ctx,
                                                               const std::string& video_path,
                                                               const SlideDetectionConfig& config);

}  // namespace app_core::slide_detection
