// Records of slide-transition detection (snake_case): the configuration the
// interface sends, the progress payload and the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace app_core::slide_detection {

// Argument `config` of `detect_slide_transitions`. Every key is optional and
// the reader fills in nothing: `resolve` applies the defaults. In array form
// all six elements are needed (each may be null).
struct SlideDetectionConfig {
  std::optional<double> scene_threshold;
  std::optional<double> dedup_similarity;
  std::optional<double> min_slide_duration;
  std::optional<uint64_t> max_slides;  // errors name "usize"
  std::optional<double> sample_interval;
  std::optional<bool> edge_tiebreaker;
};
VELM_RECORD(SlideDetectionConfig,
            field(&SlideDetectionConfig::scene_threshold, "scene_threshold"),
            field(&SlideDetectionConfig::dedup_similarity, "dedup_similarity"),
            field(&SlideDetectionConfig::min_slide_duration, "min_slide_duration"),
            field(&SlideDetectionConfig::max_slides, "max_slides").usize(),
            field(&SlideDetectionConfig::sample_interval, "sample_interval"),
            field(&SlideDetectionConfig::edge_tiebreaker, "edge_tiebreaker"));

// The configuration with its defaults applied.
struct SlideDetectionSettings {
  double scene_threshold = 0.15;
  double dedup_similarity = 0.88;
  double min_slide_duration = 1.0;
  std::optional<uint64_t> max_slides;  // absent: no limit; 0 keeps none
  double sample_interval = 5.0;        // 0 or less adds no samples
  bool edge_tiebreaker = false;
};
SlideDetectionSettings resolve(const SlideDetectionConfig& config);

struct SlideInfo {
  double timestamp = 0.0;
  std::string file_path;
  std::string filename;
  double scene_score = 0.0;  // evenly spaced samples carry 0.5
  bool is_duplicate = false;
};
VELM_RECORD(SlideInfo, field(&SlideInfo::timestamp, "timestamp"),
            field(&SlideInfo::file_path, "file_path"), field(&SlideInfo::filename, "filename"),
            field(&SlideInfo::scene_score, "scene_score"),
            field(&SlideInfo::is_duplicate, "is_duplicate"));

inline constexpr std::string_view kProgressEvent = "slide-detection-progress";

// Payload of "slide-detection-progress".
struct SlideDetectionProgress {
  std::string phase;  // "analyzing", "extracting", "deduplicating", "completed"
  double progress = 0.0;
  std::string message;
};
VELM_RECORD(SlideDetectionProgress, field(&SlideDetectionProgress::phase, "phase"),
            field(&SlideDetectionProgress::progress, "progress"),
            field(&SlideDetectionProgress::message, "message"));

// The six payloads of a run, in the order they are sent.
SlideDetectionProgress progress_detecting();
SlideDetectionProgress progress_candidates(std::size_t candidates);
SlideDetectionProgress progress_extracting();
SlideDetectionProgress progress_extracted();
SlideDetectionProgress progress_deduplicating();
SlideDetectionProgress progress_completed(std::size_t slides, std::size_t duplicates);

// Result of `detect_slide_transitions`.
struct SlideDetectionResult {
  std::vector<SlideInfo> slides;
  uint64_t total_scenes_detected = 0;
  uint64_t duplicates_removed = 0;
  double video_duration = 0.0;
  uint64_t processing_time_ms = 0;
};
VELM_RECORD(SlideDetectionResult, field(&SlideDetectionResult::slides, "slides"),
            field(&SlideDetectionResult::total_scenes_detected, "total_scenes_detected"),
            field(&SlideDetectionResult::duplicates_removed, "duplicates_removed"),
            field(&SlideDetectionResult::video_duration, "video_duration"),
            field(&SlideDetectionResult::processing_time_ms, "processing_time_ms"));

}  // namespace app_core::slide_detection
