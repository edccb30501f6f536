// Playback copies: a site's video (or its sound alone) downloaded through
// yt-dlp into the playback cache so the web view can play it from disk.
//
// The cache lies under the cache root: "playback/<video id>.mp4" for video,
// "playback_audio/<video id>.m4a" for sound. A copy counts only when it is
// complete: a regular file larger than the kind's mark, with no "<name>.part"
// beside it, that reads back (FFprobe opens it and its packets reach its
// length). Anything else is a download that never finished: the check
// command leaves it, a download removes it and fetches the copy again. A
// freshly downloaded copy that does not read back is removed and the
// download fails.
//
// A download runs up to three attempts (proxies from the second, pauses
// after network failures), updates yt-dlp and runs once more only when the
// failure is one an update can cure, and converts an HEVC copy to H.264
// under a temporary name that replaces the copy only once it is complete.
// Every wait blocks its thread: the dispatch runs these on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/records.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

inline constexpr const char* kPlaybackProgressEvent = "ytdlp-playback-progress";
inline constexpr const char* kPlaybackFolder = "playback";
inline constexpr const char* kPlaybackAudioFolder = "playback_audio";
// A copy of this many bytes or fewer counts as possibly incomplete.
inline constexpr std::uint64_t kPlaybackVideoMark = 1000000;
inline constexpr std::uint64_t kPlaybackAudioMark = 10000;

// The user's own regular file (the entry itself, never what a link points
// at, nor another user's: platform::is_own_file) larger than `mark` bytes
// with no "<path>.part" beside it.
bool is_usable_playback_copy(const std::filesystem::path& path, std::uint64_t mark);

// Where the copy `name` in the cache folder `folder` ("playback",
// "playback_audio") of the cache root `root` is looked for: in the user's own
// folder of that name, or the private one beside it when another user made
// the name first (file_ops::open_cache_subfolder; nothing is made here).
// Without a folder of the user's, `root`/`folder`/`name`, which then holds
// no copy of theirs.
std::filesystem::path playback_copy_path(const std::filesystem::path& root, const std::string& folder,
                                         const std::string& name);

// "-f" of a playback request: sound only, a height cap for "480p", "720p",
// "1080p" (exact text), else the best video and sound.
std::string playback_format_selector(const std::optional<std::string>& quality, bool audio_only);

// yt-dlp's options for an MP4 preferring H.264: "-t mp4" where the program
// knows the preset, else the options it stands for. Asked once per program
// file (path, size and modification time).
std::vector<std::string> mp4_preset_args(const std::filesystem::path& ytdlp);

// Every "scheme://user:password@" in `line` without its user information,
// and `proxy` (when given) as `mask_proxy` shows it.
std::string mask_secrets(std::string_view line, std::string_view proxy = {});

// One line of yt-dlp's output during a playback download: logs it when it
// marks a phase and emits a progress event for the phases and for
// percentages that moved by two points or more (or reached 100).
void handle_playback_output_line(const YtdlpContext& ctx, std::string_view line, double& last_progress,
                                 const std::string& url, const std::string& video_id);

// Converts an HEVC copy to H.264 with AAC sound in place: the result is
// written under a temporary name beside it and renamed over it only when
// FFmpeg succeeded, the result has a video stream and it reads back as long
// as the copy. A file that is not HEVC, or has no video, is left alone.
// Errors leave the copy untouched.
runtime::Result<std::filesystem::path> ensure_h264_playable(const YtdlpContext& ctx,
                                                            const std::filesystem::path& video,
                                                            const std::string& url, const std::string& video_id);

// The whole download; `is_update_retry` is true on the run after an update.
runtime::Result<std::string> download_for_playback(const YtdlpContext& ctx, const std::string& url,
                                                   const std::optional<std::string>& quality, bool force,
                                                   bool audio_only, bool is_update_retry);

// Command "ytdlp_download_for_playback": the playable file's path.
runtime::Result<std::string> ytdlp_download_for_playback(const YtdlpContext& ctx, const std::string& url,
                                                         const std::optional<std::string>& quality,
                                                         const std::optional<bool>& force_redownload,
                                                         const std::optional<bool>& audio_only);
// Command "ytdlp_get_playback_cache_size": bytes of the entries of "playback".
runtime::Result<std::uint64_t> ytdlp_get_playback_cache_size(const YtdlpContext& ctx);
// Command "ytdlp_clear_playback_cache": deletes the files of "playback" and
// answers the bytes of the entries met.
runtime::Result<std::uint64_t> ytdlp_clear_playback_cache(const YtdlpContext& ctx);
// Command "ytdlp_check_playback_cache": the link's usable copy, video first.
runtime::Result<PlaybackCacheStatus> ytdlp_check_playback_cache(const YtdlpContext& ctx, const std::string& url);

}  // namespace app_core::yt_dlp
