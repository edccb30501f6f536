// Thumbnails of local videos: one frame cut out by FFmpeg, handed back as a
// JPEG data URL the web view shows directly.
//
// FFprobe is asked first whether the file has a video stream; a file with
// none is refused and remembered for the life of the process (by its
// canonical path), so it is refused at once the next time. The frame goes
// to a private temporary folder of its own (never a predictable name in the
// shared temporary folder), which is removed on every way out.
#pragma once

#include <optional>
#include <string>

#include "app_core/ffmpeg/context.h"
#include "runtime/result.h"

namespace app_core::stills {

// "1.0" without a time, for 0, negative or not-a-number times; else the
// time with three decimals ("12.500").
std::string thumbnail_time_text(std::optional<double> seconds);

// Errors: "video has no video stream (audio-only container): <path>",
// "FFmpeg error: <stderr>", "Failed to read thumbnail file: <text>", the
// runner's own errors.
runtime::Result<std::string> video_thumbnail_data_url(const ffmpeg::ToolContext& ctx, const std::string& video_path,
                                                      std::optional<double> seconds);

// The command.
runtime::Result<std::string> generate_video_thumbnail(ffmpeg::ToolContext ctx, std::string video_path,
                                                      std::optional<double> timestamp_seconds);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace app_core::stills
