// Subtitles drawn into a video's picture, read back as timed text: FFmpeg
// samples frames of a region in one pass (about 500 at most), frames that
// did not change since the last one read are skipped, the others are read
// one at a time by the OCR chain, and runs of the same text become one
// subtitle. Progress goes to every window as "subtitle-ocr-progress"
// {phase, progress, message}; each new text as "subtitle-ocr-text"
// {timestamp, text, frame_index}. Log target "app_core::ocr".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ocr/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::ocr {

// Command "extract_video_subtitles": keys `videoPath`, `config`.
runtime::Result<SubtitleOcrResult> extract_video_subtitles(const shell::App& app, const std::string& video_path,
                                                           const SubtitleOcrConfig& config);

// ---- steps exposed for tests ----

// The sampling plan for a video of `duration` seconds: the interval widened
// so that no more than 500 frames are taken.
struct SamplingPlan {
  double interval = 0;  // seconds between samples, as sampled
  double fps = 0;       // 1 / interval
  std::uint64_t expected_frames = 0;
};
SamplingPlan plan_sampling(double duration, double requested_interval);

// The FFmpeg time limit of the frame pass: 300 s, growing with the duration.
std::uint64_t frame_pass_timeout_secs(double duration);

// SipHash-1-3 with a zero key over the path's bytes and a 0xFF byte: the
// key naming a video's frame folder.
std::uint64_t video_key(std::string_view local_path);

// The last `max_bytes` of `text`, starting on a character boundary.
std::string utf8_tail(std::string_view text, std::size_t max_bytes);

// One frame's text and time.
struct FrameText {
  std::string text;  // trimmed; empty when nothing was read
  double timestamp = 0;
};

// Merges frame texts into numbered subtitles: a frame whose text is at
// least `merge_threshold` alike the open subtitle's extends it to its own
// time + `interval` (taking the longer text), an empty text closes it.
std::vector<OcrSubtitle> merge_frame_texts(const std::vector<FrameText>& frames, double interval,
                                           double merge_threshold);

}  // namespace app_core::ocr
