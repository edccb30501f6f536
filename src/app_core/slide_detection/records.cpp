/*
 * Fills the gaps of a received configuration with the defaults and builds the progress payloads of
 * a run, whose progress value rises from 0.0 to 1.0 in sending order.
 */
#include "app_core/slide_detection/records.h"

#include <fmt/core.h>

namespace app_core::slide_detection {

// The tests ask whether a key is present, not what it holds, so an explicit 0 or false replaces
// the default.
SlideDetectionSettings resolve(const SlideDetectionConfig& config) {
  SlideDetectionSettings settings;
  if (config.scene_threshold) settings.scene_threshold = *config.scene_threshold;
  if (config.dedup_similarity) settings.dedup_similarity = *config.dedup_similarity;
  if (config.min_slide_duration) settings.min_slide_duration = *config.min_slide_duration;
  // Copied even when absent, because absence has a meaning of its own here and there is no default
  // to protect.
  settings.max_slides = config.max_slides;
  if (config.sample_interval) settings.sample_interval = *config.sample_interval;
  if (config.edge_tiebreaker) settings.edge_tiebreaker = *config.edge_tiebreaker;
  return settings;
}

SlideDetectionProgress progress_detecting() {
  return {"analyzing", 0.0, "Detecting scene changes..."};
}

// Shares its phase with the payload before it; only the value and message tell them apart.
SlideDetectionProgress progress_candidates(std::size_t candidates) {
  return {"analyzing", 0.3, fmt::format("Extracting {} candidate frames...", candidates)};
}

SlideDetectionProgress progress_extracting() {
  return {"extracting", 0.4, "Extracting keyframes..."};
}

SlideDetectionProgress progress_extracted() { return {"extracting", 0.7, "Keyframes extracted"}; }

SlideDetectionProgress progress_deduplicating() {
  return {"deduplicating", 0.8, "Removing duplicates..."};
}

SlideDetectionProgress progress_completed(std::size_t slides, std::size_t duplicates) {
  return {"completed", 1.0,
          fmt::format("Done: {} unique slides ({} duplicates removed)", slides, duplicates)};
}

}  // namespace app_core::slide_detection
