// The media-editing commands that join and cut media: merging videos or
// audio files, exporting segments and timelines, and the two audio commands
// (speech-input transcode, audio extraction).
//
// Each handler blocks its thread for its FFmpeg and FFprobe runs; the
// dispatch runs them on the blocking pool. Outputs are written under a
// temporary name and renamed when complete (output_file.h), so an output
// that already exists is always a finished one and is returned as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg_ops/records.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::ffmpeg_ops {

using ffmpeg::ToolContext;

// The FFmpeg arguments that turn any media file into speech-input audio:
// mono, 16 kHz, 64 kbit/s, no video, with an optional tempo.
std::vector<std::string> build_audio_transcode_args(const std::string& input, const std::string& output,
                                                    std::optional<float> tempo);

// Command "transcode_audio": keys `audioPath`, `outputFileName`, `tempoRate`;
// the output in the export folder.
runtime::Result<std::string> transcode_audio(const shell::App& app, const shell::Window& window,
                                             const ToolContext& ctx, const std::string& audio_path,
                                             const std::string& output_file_name, float tempo_rate);

// Command "extract_audio": key `videoPath`; the first audio stream beside
// the input as "<stem>_audio.<ext>".
runtime::Result<AudioPathResult> extract_audio(const shell::App& app, const ToolContext& ctx,
                                               const std::string& video_path);

// Command "merge_videos": keys `videoPaths`, `outputFileName`; the output
// beside the first input. At most `kMaxMergeInputs` inputs.
inline constexpr std::size_t kMaxMergeInputs = 200;
runtime::Result<std::string> merge_videos(const shell::Window& window, const ToolContext& ctx,
                                          const std::vector<std::string>& video_paths,
                                          const std::string& output_file_name);

// Command "export_video_segments": keys `videoPath`, `segments`,
// `outputFileName`, `outputDir` (default: the export folder), `videoSize`.
// Every range must lie within 0..1e7 s and end after it starts; at most
// `kMaxExportSegments` ranges. Several ranges are each cut exactly.
inline constexpr std::size_t kMaxExportSegments = 1000;
runtime::Result<std::string> export_video_segments(const shell::App& app, const shell::Window& window,
                                                   const ToolContext& ctx, const std::string& video_path,
                                                   const std::vector<VideoSegment>& segments,
                                                   const std::string& output_file_name,
                                                   const std::optional<std::string>& output_dir,
                                                   const std::optional<std::string>& video_size);

// Command "export_timeline": keys `fps`, `compositionWidth`,
// `compositionHeight`, `items`, `outputFileName`, `outputDir`. Refused:
// fps outside 0..240, a side above 16384, more than `kMaxTimelineItems`
// items, a timeline longer than a day, a rate outside 0.01..100, a gain
// beyond ±100 dB, any number that is not finite. A clip whose source has no
// sound contributes silence of its length.
inline constexpr std::size_t kMaxTimelineItems = 1000;
runtime::Result<std::string> export_timeline(const shell::App& app, const shell::Window& window,
                                             const ToolContext& ctx, double fps, uint32_t width,
                                             uint32_t height, const std::vector<TimelineExportItem>& items,
                                             const std::string& output_file_name,
                                             const std::optional<std::string>& output_dir);

}  // namespace app_core::ffmpeg_ops
