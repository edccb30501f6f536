// FFprobe runs of the tool runtime: the general runs (sync with a limit,
// async with a 30-second deadline) and the diagnostics runner that tries
// every place FFprobe can come from.
#pragma once

#include <string>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "runtime/cancel.h"
#include "runtime/result.h"

namespace app_core::ffmpeg {

// FFprobe's trimmed standard output, or an error text: "Failed to create
// FFprobe sidecar: ...", "Failed to execute FFprobe: Failed to spawn FFprobe: ...",
// "Failed to execute FFprobe: FFprobe error: <trimmed stderr>",
// "Failed to execute FFprobe: FFprobe 超时" (after the FFprobe limit).
// Blocks its thread; the list is normalised first.
runtime::Result<std::string> run_ffprobe_sync(const ToolContext& ctx, std::vector<std::string> args,
                                              runtime::CancelToken cancel = {});

// The same without the "Failed to execute FFprobe: " frame and with the
// 30-second deadline ("FFprobe 超时"). Blocks its thread too: async callers
// hand it to the blocking pool.
runtime::Result<std::string> run_ffprobe_async(const ToolContext& ctx, std::vector<std::string> args,
                                               runtime::CancelToken cancel = {});

// The diagnostics runner: the tool program "ffprobe", then the FFprobe of
// `resolve_ffprobe_path`, then "ffprobe" from PATH, each bounded in time;
// logs every step. Error: "All ffprobe execution methods failed. Last error: ...".
runtime::Result<std::string> run_ffprobe_command(const ToolContext& ctx, std::vector<std::string> args);

}  // namespace app_core::ffmpeg
