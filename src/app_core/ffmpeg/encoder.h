// H.264 encoder choice: a hardware encoder only when it really works here,
// otherwise libx264. Decided once for each FFmpeg program file (again when
// the file is replaced).
#pragma once

#include <string>
#include <string_view>

#include "app_core/ffmpeg/context.h"

namespace app_core::ffmpeg {

// The located FFmpeg's encoder listing names `name` (plain substring test).
bool ffmpeg_has_encoder(const ToolContext& ctx, std::string_view name);
// A two-frame trial encode of a generated picture with `name` succeeds.
bool ffmpeg_encoder_works(const ToolContext& ctx, std::string_view name);

// "h264_nvenc" when listed, libcuda.so.1 loads and a trial encode works;
// else "h264_qsv" or "h264_amf" when listed and a trial works; else "libx264".
// NVENC listed without a loadable CUDA driver goes straight to "libx264".
std::string select_h264_encoder(const ToolContext& ctx);

}  // namespace app_core::ffmpeg
