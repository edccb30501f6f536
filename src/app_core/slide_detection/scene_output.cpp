/*
 * Turns the text that FFmpeg's filters print into scene candidates and change measures, thins
 * candidates by time, and sends progress to a window. Both parsers go line by line and pass over
 * what they cannot read instead of failing. A scene change stands on one line, but a measure is
 * spread over a header line and a value line, so there the order of lines matters.
 */
#include "app_core/slide_detection/scene_output.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app_core/ffmpeg/text.h"
#include "app_core/slide_detection/records.h"
#include "text/utf8.h"
#include "text/lines.h"

namespace app_core::slide_detection {
namespace {

// Pieces of a line between runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos, i = 0;
  while (i < line.size()) {
    char32_t cp = 0;
    std::size_t len = text::utf8::sequence_length(line, i, &cp);
    bool space = len > 0 && text::utf8::is_white_space(cp);
    // A byte that starts no valid sequence counts as one byte of a word; without this step the
    // loop would never move on.
    if (len == 0) len = 1;
    if (space) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

}  // namespace

std::vector<SceneCandidate> parse_showinfo_timestamps(std::string_view diagnostics) {
  constexpr std::string_view kPts = "pts_time:";
  std::vector<SceneCandidate> out;
  for (std::string_view line : text::split_lines(diagnostics)) {
    if (line.find(kPts) == std::string_view::npos || line.find("showinfo") == std::string_view::npos) continue;
    std::optional<double> time;
    for (std::string_view word : words_of(line)) {
      if (word.substr(0, kPts.size()) != kPts) continue;
      // A piece that does not parse leaves an earlier time in place; of several readable ones the
      // last wins.
      if (auto v = ffmpeg::parse_float(word.substr(kPts.size()))) time = v;
    }
    if (time) out.push_back({*time, 1.0});
  }
  return out;
}

std::vector<MeasurePoint> parse_measure_lines(std::string_view diagnostics) {
  constexpr std::string_view kPts = "pts_time:";
  std::vector<MeasurePoint> out;
  // The time of the last header line, while no value has taken it.
  double time = 0.0;
  // Pairs each value with the header before it: set by a readable time, cleared by the next value
  // line.
  bool timed = false;
  for (std::string_view line : text::split_lines(diagnostics)) {
    if (line.find("Parsed_metadata") == std::string_view::npos) continue;
    std::size_t at = std::string_view::npos;
    for (std::string_view key : {"lavfi.signalstats.YAVG=", "lavfi.signalstats.UAVG=", "lavfi.signalstats.VAVG="})
      if (auto found = line.find(key); found != std::string_view::npos) at = found + key.size();
    if (at != std::string_view::npos) {
      auto v = ffmpeg::parse_float(text::utf8::trim(line.substr(at)));
      if (timed && v && std::isfinite(*v)) {
        // An average of 0.51 becomes a share of 0.002, and 255 becomes 1.
        const double share = std::clamp(*v / 255.0, 0.0, 1.0);
        // The planes of one look follow each other: the look takes the largest.
        if (!out.empty() && out.back().timestamp == time) {
          // Keeping the largest lets a change of colour alone count as much as one of brightness.
          out.back().changed = std::max(out.back().changed, share);
        } else {
          out.push_back({time, share});
        }
      }
      // Cleared even when the value was unusable, so a later value without its own header cannot
      // take this time.
      timed = false;
      continue;
    }
    if (line.find(kPts) == std::string_view::npos) continue;
    // Cleared first, so a header with an unreadable time does not leave the previous one in force.
    timed = false;
    for (std::string_view word : words_of(line)) {
      if (word.substr(0, kPts.size()) != kPts) continue;
      auto v = ffmpeg::parse_float(word.substr(kPts.size()));
      timed = v && std::isfinite(*v);
      if (timed) time = *v;
    }
  }
  return out;
}

// Gaps are measured from the last kept candidate, not the last seen: with min_gap 1.0, times 0,
// 0.6 and 1.2 keep 0 and 1.2. The input must be in time order.
std::vector<SceneCandidate> filter_min_duration(const std::vector<SceneCandidate>& candidates, double min_gap) {
  std::vector<SceneCandidate> out;
  for (const auto& c : candidates)
    if (out.empty() || c.timestamp - out.back().timestamp >= min_gap) out.push_back(c);
  return out;
}

void emit_slide_progress(const shell::Window& window, const std::string& phase, double progress,
                         const std::string& message) {
  // The record passes through its JSON text to get its declared key names. The result of the send
  // is dropped, so progress reports no failure to the caller.
  SlideDetectionProgress payload{phase, progress, message};
  (void)window.emit(std::string(kProgressEvent), nlohmann::ordered_json::parse(records::to_json(payload)));
}

}  // namespace app_core::slide_detection
