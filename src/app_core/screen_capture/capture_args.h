// FFmpeg's argument list for a screen recording on Linux: the X display
// through x11grab, the microphone and the system's sound through PulseAudio,
// libx264 and AAC, into a fragmented MP4 file or numbered chunks of the
// segment muxer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/screen_capture/records.h"

namespace app_core::screen_capture {

// The list after the program name. `display`: the X display to grab
// (":99"); empty: $DISPLAY, else ":0". `output` is the file, or the chunk
// pattern ("recording_20250101_120000_%03d.mp4") when chunks are on.
// `system_audio_source`: the PulseAudio source that carries the system's
// sound (the default output's monitor); with `record_system_audio` it is a
// second audio input, mixed with the microphone by `amix` when both are on.
//
// Every input keeps the wall-clock time stamps its device gives (x11grab
// and PulseAudio both stamp their packets with the real time of capture),
// and `wall_clock_origin` (seconds since 1970, taken just before FFmpeg
// starts; none: now) is taken off in the filter graph: picture and sound
// share one time line whatever each input took to open, FFmpeg reads its
// inputs in the order their packets were captured, and the written time
// says how far behind the capture FFmpeg is. A sound input takes only its
// first packet's stamp; its samples give the rest of its time line.
//
// The MP4 is fragmented (an empty index up front, a fragment a second,
// each written out at once): an FFmpeg killed mid-recording leaves a file
// that plays up to its last fragment.
// Validates nothing: FFmpeg refuses what it cannot use.
std::vector<std::string> build_screen_capture_args(const RecordingConfig& config,
                                                   const std::filesystem::path& output,
                                                   std::string_view display = {},
                                                   std::string_view system_audio_source = {},
                                                   std::optional<double> wall_clock_origin = {});

// The MP4 flags of a recording: fragments of about a second, each flushed.
inline constexpr std::string_view kFragmentedMp4Flags = "+frag_keyframe+empty_moov+default_base_moof";
inline constexpr std::string_view kFragmentMicroseconds = "1000000";

}  // namespace app_core::screen_capture
