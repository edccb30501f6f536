// Small decisions shared by the re-encoding commands: encoder arguments,
// tempo chains, what a timeline source is, and the plan of the video track.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_core/ffmpeg/network_input.h"
#include "app_core/ffmpeg_ops/records.h"
#include "runtime/result.h"

namespace app_core::ffmpeg_ops {

// Appends the quality and container arguments of H.264 encoder `encoder`
// ("libx264", "h264_nvenc", "h264_qsv", "h264_amf", "h264_videotoolbox";
// any other name logs and gets the libx264 arguments).
void video_encoder_args(std::string_view encoder, std::vector<std::string>& args);

// "atempo=..." filters joined by ",", each factor within 0.5..2; the last in
// six decimals. Error "Invalid playbackRate: <rate>" for a rate that is not
// finite and above 0.
runtime::Result<std::string> build_atempo_chain(double rate);

// "<scheme>://<rest>" with a non-empty scheme of ASCII letters, digits, "+",
// "-" and "." and something after "://".
bool has_url_scheme(std::string_view text);

// Only these URLs may be timeline sources; FFmpeg opens them with a
// protocol whitelist that has no "file".
bool is_http_url(std::string_view text);

// The FFmpeg input options and input for a timeline source: a URL through a
// private list of `lists` (never on the command line, see network_input.h),
// a local path in a form FFmpeg never reads as an option or protocol; each
// with a protocol whitelist of its kind.
runtime::Result<std::vector<std::string>> timeline_input_args(std::string_view src, ffmpeg::NetworkInputs& lists);

// Ends with one of ten audio suffixes (case-insensitive), also in a URL's path.
bool is_audio_extension(std::string_view src);

// One step of the single video track: a clip, or black of a length.
struct VideoGap {
  double seconds = 0.0;
};
using TimelineVideoSegment = std::variant<TimelineExportItem, VideoGap>;

// The video clips in timeline order with black gaps between them and up to
// `timeline_length`; error "暂不支持多个视频轨道叠加/重叠，请确保同一时刻只有一个视频片段"
// when two clips overlap by more than half a millisecond.
runtime::Result<std::vector<TimelineVideoSegment>> check_no_overlapping_video(
    std::vector<TimelineExportItem> clips, double timeline_length);

// "scale=W:H:force_original_aspect_ratio=decrease,pad=W:H:(ow-iw)/2:(oh-ih)/2:black"
// for a "<W>x<H>" text of two signed 32-bit integers; nothing otherwise.
std::optional<std::string> size_filter(const std::optional<std::string>& video_size);

}  // namespace app_core::ffmpeg_ops
