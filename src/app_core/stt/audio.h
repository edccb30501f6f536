// Any media file FFmpeg can read, as 16 kHz mono samples in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/stt/store.h"
#include "app_core/ffmpeg/text.h"
#include "runtime/result.h"

namespace app_core::stt {

struct DecodedAudio {
  std::vector<float> samples;  // 16-bit PCM scaled by 2^-15
  std::int32_t sample_rate = 0;
};

// The path without surrounding white space, or "媒体文件路径为空",
// "需要文件的绝对路径才能打开（收到: <path>）" (not starting with "/"),
// "找不到媒体文件: <path>".
runtime::Result<std::string> validate_media_path(std::string_view path);

// FFmpeg's error output says its output got no stream (no audio track).
using ffmpeg::is_no_stream_error;

// Converts `media_path` with FFmpeg into "<stt-models>/<wav_file_name>",
// reads it back and deletes it. Every caller passes a name of its own job,
// so concurrent conversions never share a file. Blocks: call it on the
// blocking pool. Errors: those of `validate_media_path`, "Failed to get app
// data dir: ...", "Failed to create temp dir: ...", the FFmpeg runner's,
// "NoAudioTrack: <path as passed>", "FFmpeg audio conversion failed: ...",
// "FFmpeg finished but WAV file was not created", those of
// `read_wav_file`, and "Failed to read converted WAV file: it holds 4.00 s
// of sound, not the 10.02 s of the source" for a WAV shorter than the
// source's own sound (read before the run; FFmpeg's report of what it
// wrote when the source cannot be read).
runtime::Result<DecodedAudio> convert_to_wav(const ffmpeg::ToolContext& ctx, const ModelPlaces& places,
                                             std::string_view media_path,
                                             const std::string& wav_file_name,
                                             std::uint64_t timeout_secs = 600);

// A mono 16-bit PCM WAV file. Errors: `kUnreadableWav` for anything else,
// and "<kUnreadableWav>: its data chunk holds 73216 of the 182880 bytes it
// declares" for a file cut short.
inline constexpr std::string_view kUnreadableWav = "Failed to read converted WAV file";
runtime::Result<DecodedAudio> read_wav_file(const std::filesystem::path& path);

// Logical processors, at most 4; 2 when unknown.
std::int32_t recognizer_thread_count();
std::int32_t recognizer_thread_count_for(unsigned processors);

}  // namespace app_core::stt
