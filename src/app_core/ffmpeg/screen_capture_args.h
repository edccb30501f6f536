// FFmpeg's argument list for a screen recording on Linux: the X display
// through x11grab, the microphone through PulseAudio, libx264, and the
// segment muxer for numbered chunks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/screen_capture/records.h"

namespace app_core::ffmpeg {

// The list after the program name. `display`: the X display to grab
// (":99"); empty: $DISPLAY, else ":0". `output` is the file, or the chunk
// pattern ("recording_20250101_120000_%03d.mp4") when chunks are on.
// `system_audio_source`: the PulseAudio source that carries the system's
// sound (the default output's monitor); with `record_system_audio` it is a
// second audio input, mixed with the microphone by `amix` when both are on.
// Validates nothing: FFmpeg refuses what it cannot use.
std::vector<std::string> build_screen_capture_args(const screen_capture::RecordingConfig& config,
                                                   const std::filesystem::path& output,
                                                   std::string_view display = {},
                                                   std::string_view system_audio_source = {});

}  // namespace app_core::ffmpeg
