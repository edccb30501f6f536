// Automatic installation of FFmpeg and FFprobe at launch, for machines
// without the system package. The archive comes from the settings' source,
// must match its expected SHA-256, and both programs are extracted into a
// temporary folder inside the tool folder, made executable, checked with
// "-version" and renamed into place. Progress goes out as "ffmpeg-status".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_core/ffmpeg/context.h"
#include "runtime/result.h"

namespace app_core::ffmpeg {

inline constexpr const char* kFfmpegStatusEvent = "ffmpeg-status";

// Downloads, verifies and installs; success only when both programs were
// written and run. Blocks its thread (network and disk).
runtime::Result<void> auto_install_ffmpeg_tools(const ToolContext& ctx);

// The launch task: nothing when both tools run; otherwise the installation,
// logged, and on failure "ffmpeg-status" with "Failed to install FFmpeg
// tools: <error>". The setup step starts it on the blocking pool and does
// not wait for it.
void ffmpeg_launch_task(const ToolContext& ctx);

// The SHA-256 of `file_name` in a sha256sum-style list, or the list itself
// when it is one bare digest; lower-case hex, none when absent or malformed.
std::optional<std::string> checksum_from_list(std::string_view list, std::string_view file_name);

}  // namespace app_core::ffmpeg
