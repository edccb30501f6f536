// The FFprobe commands of the interface. Each blocks its thread for the
// FFprobe runs: the dispatch runs them on the blocking pool.
#pragma once

#include <string>

#include "app_core/ffmpeg/context.h"
#include "runtime/result.h"

namespace app_core::ffprobe_ops {

using app_core::ffmpeg::ToolContext;

// Command "get_media_duration": key `filePath`; replies the duration in
// seconds (a non-finite value goes out as null) or an error text: "Failed to
// create sidecar command: ...", "Failed to spawn ffprobe: ...", "FFprobe
// error: <stderr>", "FFprobe timed out" (after 30 s), "Failed to parse
// duration: cannot parse float from empty string" / "... invalid float literal".
runtime::Result<double> get_media_duration(const ToolContext& ctx, const std::string& file_path);

// Command "check_audio_stream": key `filePath`; replies whether FFprobe
// reports an audio stream; the FFprobe run's error text otherwise.
runtime::Result<bool> check_audio_stream(const ToolContext& ctx, const std::string& file_path);

// Command "debug_ffprobe": key `filePath`; replies the diagnostics report,
// lines joined by "\n". Never fails once its argument is read.
std::string debug_ffprobe(const ToolContext& ctx, const std::string& file_path);

}  // namespace app_core::ffprobe_ops
