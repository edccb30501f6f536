// The encoding commands: subtitle burning, compression and the playback
// transcode, each retried once with libx264 when the first run fails in a
// way that points at the hardware encoder; and the subtitle preview frame.
//
// Handlers block their thread for the FFmpeg runs (the dispatch runs them on
// the blocking pool). Every result is written under a temporary name and
// renamed into place after a successful run: a failed run, hardware or
// software, leaves nothing a later call could take for a result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg_ops/records.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::ffmpeg_ops {

using ffmpeg::ToolContext;

// One of the nine texts that mark a hardware-encoder failure (case-sensitive).
bool is_encoder_failure(std::string_view error);

// Command "burn_subtitles": keys `videoPath`, `subtitlePath`, `outputPath`, `options`.
runtime::Result<std::string> burn_subtitles(const shell::App& app, const ToolContext& ctx,
                                            const std::string& video_path, const std::string& subtitle_path,
                                            const std::string& output_path, const BurnSubtitlesOptions& options);

// Command "compress_video": keys `videoPath`, `outputPath`, `onlyCompress`, `speed`.
runtime::Result<std::string> compress_video(const ToolContext& ctx, const std::string& video_path,
                                            const std::string& output_path, bool only_compress,
                                            std::optional<double> speed);

// Command "transcode_video": key `videoPath`; a playable MP4 in the cache.
runtime::Result<std::string> transcode_video(const shell::App& app, const ToolContext& ctx,
                                             const std::string& video_path);

// Command "generate_subtitle_preview_frame": keys `videoPath`, `assContent`,
// `timestampSec`, `options`; the path of a PNG in the temporary folder.
runtime::Result<std::string> generate_subtitle_preview_frame(const shell::App& app, const ToolContext& ctx,
                                                             const std::string& video_path,
                                                             const std::string& ass_content, double timestamp_sec,
                                                             const BurnSubtitlesOptions& options);

// Pieces with rules of their own, for the tests.
// "setpts=PTS/<s>" and the tempo chain of a speed-up (speed above 1).
std::pair<std::string, std::string> speed_filters(double speed);
// The cache key of a playback copy: 16 hex digits of SipHash-1-3 over the
// tag, the path and the file's size and modification second.
std::string playback_cache_key(const std::string& video_path);
// What a playback copy of `video_path` must hold when read back: a picture,
// and its source's picture and sound each as long as they are, half a
// second and 2 % either way (any length when the source could not be read).
ffmpeg::ExpectedMedia playback_length(const ToolContext& ctx, const std::string& video_path);
// The same from a source read already (`ffmpeg::read_media_streams`).
ffmpeg::ExpectedMedia playback_length(const runtime::Result<ffmpeg::MediaStreams>& source);
// Is there a file of at least 1 KiB with a video stream at `path`?
// An SRT as FFmpeg's reader takes it: without a byte-order mark, every
// line ending in "\n" (CRLF and CR files too), every cue numbered from 1
// (a cue whose number is missing gets one), cues one blank line apart.
// Blocks that are no cue stay as they are.
std::string normalised_srt_text(std::string_view text);

bool has_video_stream(const ToolContext& ctx, const std::string& path);

}  // namespace app_core::ffmpeg_ops
