// HLS streams saved through FFmpeg: FFmpeg fetches the playlist, keys and
// segments and copies the streams into the output container, no re-encoding.
//
// BLOCKING: waits for FFmpeg; run on the blocking pool.
#pragma once

#include <chrono>
#include <string>

#include "app_core/ffmpeg/context.h"
#include "runtime/cancel.h"
#include "runtime/result.h"

namespace app_core::downloads {

struct HlsDownloadOptions {
  // The input is the path of our own local playlist file, which FFmpeg
  // receives on its stdin; otherwise a remote URL. Either way FFmpeg may use
  // network protocols only, for every playlist, key and segment.
  bool local_playlist = false;
  // The result must hold a video and an audio stream (checked with FFprobe
  // before it becomes the output): FFmpeg skips a rendition it cannot fetch
  // and still reports success.
  bool expect_audio_and_video = false;
  // FFmpeg is killed when it writes nothing for this long, or runs longer.
  std::chrono::milliseconds stall_timeout = std::chrono::minutes(2);
  std::chrono::milliseconds total_timeout = std::chrono::hours(6);
  runtime::CancelToken cancel;
};

// FFmpeg writes "<name>.partial<ext>" in the download's private folder
// beside the output (net/download_folder.h: held against a second download
// of the same output, no name in it another user can plant), and it becomes
// the output, with the user's mode, only when FFmpeg succeeded, reported no
// segment or key it skipped ("Failed to open segment N of playlist M"), and
// the file reads back as long as the playlists said: a whole playlist the
// sum of its "#EXTINF" lengths, read before FFmpeg started; one that may
// still grow (no "#EXT-X-ENDLIST": live, or an EVENT), which FFmpeg reads
// from its first segment, every segment it listed while FFmpeg ran (read
// again meanwhile), less at most the first. Every playlist address FFmpeg
// is handed on a loopback host must lead to a listener of the user's
// ("Failed to download file: error sending request: the listener at ... is
// not this user's"). The output is a path taken as it is
// (relative to the working folder unless absolute; "file:" or a colon in it
// is part of the name); FFmpeg is handed "file:" and the absolute path, so it
// reads no protocol or option into it. Errors: "Failed to create output directory: ...",
// "Failed to execute ffmpeg: ...", "FFmpeg failed to download HLS video:
// <stderr>", "FFmpeg timed out ...", "another download to ... is running".
runtime::Result<void> download_hls_with_ffmpeg(const ffmpeg::ToolContext& ctx, const std::string& input,
                                               const std::string& output, const HlsDownloadOptions& options = {});

// Query strings of the URLs in a text replaced by "?…" (for FFmpeg's output
// in log lines).
std::string redact_urls_in_text(std::string_view text);

}  // namespace app_core::downloads
