// What a merge knows of one input: picture size, frame rate, codecs and the
// audio sample rate, from one FFprobe run.
#pragma once

#include <cstdint>
#include <string>

#include "app_core/ffmpeg/context.h"
#include "runtime/result.h"

namespace app_core::ffprobe_ops {

struct VideoSpec {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0.0;
  std::string video_codec;
  int32_t audio_sample_rate = 0;
  std::string audio_codec;

  // No picture: no size and no video codec.
  bool audio_only() const { return width == 0 && height == 0 && video_codec.empty(); }
  // No sound: neither a sample rate nor an audio codec.
  bool has_audio() const { return audio_sample_rate != 0 || !audio_codec.empty(); }
};

// "VideoSpec { width: 1920, height: 1080, fps: 30.0, video_codec: \"h264\", ... }"
std::string debug_form(const VideoSpec& spec);

// The VideoSpec of the streams FFprobe's JSON lists; the last video and the last
// audio stream decide. Errors: "解析 ffprobe 输出失败: ...", "无法获取流信息".
runtime::Result<VideoSpec> parse_video_spec(const std::string& ffprobe_json);

// Runs FFprobe on `input` (blocking: call on the blocking pool).
runtime::Result<VideoSpec> probe_video_spec(const ffmpeg::ToolContext& ctx, const std::string& input);

}  // namespace app_core::ffprobe_ops
