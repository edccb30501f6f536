// Reading FFmpeg's scene-pass output (showinfo lines and the picture-change
// measure; the stream header's duration is `ffmpeg::parse_ffmpeg_duration`),
// thinning candidates by a minimum gap, and the progress event.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.h"

namespace app_core::slide_detection {

// A moment at which a new slide may begin. Scene changes read from FFmpeg
// carry the score 1.0; the pipeline adds its own candidates with other scores.
struct SceneCandidate {
  double timestamp = 0.0;
  double score = 0.0;
};

// One candidate (score 1.0) per showinfo line that carries a readable
// "pts_time:"; the last readable one of a line wins. In output order.
std::vector<SceneCandidate> parse_showinfo_timestamps(std::string_view diagnostics);
// One value of the picture-change measure the pass prints (metadata lines
// "frame:.. pts:.. pts_time:T" then "lavfi.signalstats.YAVG=V", and the same
// for UAVG and VAVG): at `timestamp`, the share (0..1) of the small
// thumbnail's pixels that changed since the measure's look before, the
// largest of the three planes. In output order; a value without a time is
// skipped.
struct MeasurePoint {
  double timestamp = 0.0;
  double changed = 0.0;
};
std::vector<MeasurePoint> parse_measure_lines(std::string_view diagnostics);
// Keeps the first candidate and each later one at least `min_gap` after the
// last kept one (equality keeps it; not-a-number drops it). Order unchanged.
std::vector<SceneCandidate> filter_min_duration(const std::vector<SceneCandidate>& candidates, double min_gap);
// Emits "slide-detection-progress" through `window`; a failed emit is ignored.
void emit_slide_progress(const shell::Window& window, const std::string& phase, double progress,
                         const std::string& message);

}  // namespace app_core::slide_detection
