// JSON records of the video-site commands (yt-dlp state, playback URLs,
// playlists, video information, downloads, subtitles, the playback cache),
// the options of a video download, the three format filters, the browser
// table and the set of platforms that have a login watcher.
//
// Written records use snake_case keys except `YtdlpState` (camelCase); none
// has a skip rule, so absent optional values are written as null.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace app_core::yt_dlp {

// Result of get_ytdlp_state.
struct YtdlpState {
  bool installed = false;
  std::vector<std::string> saved_platforms;
  // One entry per saved platform. The interface treats this as an unordered
  // map; a sorted map keeps the output stable.
  std::map<std::string, bool> validated_platforms;
};
VELM_RECORD(YtdlpState,
            field(&YtdlpState::installed, "installed"),
            field(&YtdlpState::saved_platforms, "savedPlatforms"),
            field(&YtdlpState::validated_platforms, "validatedPlatforms"));

// One element of get_supported_browsers.
struct BrowserInfo {
  std::string id;
  bool installed = false;
  std::string reliability;  // "low", "medium" or "high"
};
VELM_RECORD(BrowserInfo,
            field(&BrowserInfo::id, "id"),
            field(&BrowserInfo::installed, "installed"),
            field(&BrowserInfo::reliability, "reliability"));

struct SupportedBrowser {
  std::string_view id;
  std::string_view reliability;
};
// The eight browsers cookies can be taken from, in the order the interface
// lists them.
inline constexpr SupportedBrowser SUPPORTED_BROWSERS[] = {
    {"firefox", "high"},  {"edge", "low"},      {"brave", "medium"}, {"chrome", "low"},
    {"chromium", "low"},  {"vivaldi", "medium"}, {"opera", "medium"}, {"safari", "low"},
};
// The list of get_supported_browsers; `profile_exists` tells whether a
// browser's user-data folder exists.
std::vector<BrowserInfo> supported_browsers(
    const std::function<bool(std::string_view)>& profile_exists);

// One usable format of yt-dlp's description of a video.
struct VideoFormat {
  std::string url;
  std::string format_id;  // "" when yt-dlp gives none
  std::string ext;        // "" when yt-dlp gives none
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::string> vcodec;  // "none": no video
  std::optional<std::string> acodec;  // "none": no audio
  std::optional<std::int64_t> filesize;
  std::optional<double> tbr;
};
VELM_RECORD(VideoFormat,
            field(&VideoFormat::url, "url"),
            field(&VideoFormat::format_id, "format_id"),
            field(&VideoFormat::ext, "ext"),
            field(&VideoFormat::width, "width"),
            field(&VideoFormat::height, "height"),
            field(&VideoFormat::vcodec, "vcodec"),
            field(&VideoFormat::acodec, "acodec"),
            field(&VideoFormat::filesize, "filesize"),
            field(&VideoFormat::tbr, "tbr"));

// Result of ytdlp_get_playback_url.
struct PlaybackUrlInfo {
  std::string title = "Unknown";
  std::optional<double> duration;
  std::optional<std::string> thumbnail;
  std::optional<std::string> video_url;
  std::optional<std::string> audio_url;
  std::optional<std::string> best_url;
  std::vector<VideoFormat> formats;
};
VELM_RECORD(PlaybackUrlInfo,
            field(&PlaybackUrlInfo::title, "title"),
            field(&PlaybackUrlInfo::duration, "duration"),
            field(&PlaybackUrlInfo::thumbnail, "thumbnail"),
            field(&PlaybackUrlInfo::video_url, "video_url"),
            field(&PlaybackUrlInfo::audio_url, "audio_url"),
            field(&PlaybackUrlInfo::best_url, "best_url"),
            field(&PlaybackUrlInfo::formats, "formats"));

// Result of ytdlp_get_video_info.
struct VideoInfo {
  std::string title = "Unknown";
  std::optional<double> duration;
  std::optional<std::string> thumbnail;
  std::optional<std::string> description;
};
VELM_RECORD(VideoInfo,
            field(&VideoInfo::title, "title"),
            field(&VideoInfo::duration, "duration"),
            field(&VideoInfo::thumbnail, "thumbnail"),
            field(&VideoInfo::description, "description"));

// One entry of a flat playlist listing.
struct PlaylistVideo {
  std::string id;
  std::string url;
  std::string title;
  std::optional<std::string> thumbnail;
  std::optional<double> duration;
  std::optional<std::string> uploader;
  std::optional<std::string> uploader_url;
  std::optional<std::string> upload_date;
  std::optional<std::uint64_t> view_count;
  std::optional<std::string> live_status;
};
VELM_RECORD(PlaylistVideo,
            field(&PlaylistVideo::id, "id"),
            field(&PlaylistVideo::url, "url"),
            field(&PlaylistVideo::title, "title"),
            field(&PlaylistVideo::thumbnail, "thumbnail"),
            field(&PlaylistVideo::duration, "duration"),
            field(&PlaylistVideo::uploader, "uploader"),
            field(&PlaylistVideo::uploader_url, "uploader_url"),
            field(&PlaylistVideo::upload_date, "upload_date"),
            field(&PlaylistVideo::view_count, "view_count"),
            field(&PlaylistVideo::live_status, "live_status"));

// Result of ytdlp_list_playlist_videos.
struct PlaylistResult {
  bool success = false;
  std::vector<PlaylistVideo> videos;
  std::optional<std::string> error;
  bool needs_auth = false;
  bool used_cookies = false;
};
VELM_RECORD(PlaylistResult,
            field(&PlaylistResult::success, "success"),
            field(&PlaylistResult::videos, "videos"),
            field(&PlaylistResult::error, "error"),
            field(&PlaylistResult::needs_auth, "needs_auth"),
            field(&PlaylistResult::used_cookies, "used_cookies"));

// Result of ytdlp_download_audio and ytdlp_extract_audio_from_playback_cache.
struct DownloadResult {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<double> duration;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> error;
};
VELM_RECORD(DownloadResult,
            field(&DownloadResult::success, "success"),
            field(&DownloadResult::file_path, "file_path"),
            field(&DownloadResult::duration, "duration"),
            field(&DownloadResult::file_size, "file_size"),
            field(&DownloadResult::error, "error"));

// One subtitle cue (also what parse_srt hands to the command line).
struct SubtitleEntry {
  std::string text;
  double start = 0;
  double duration = 0;  // end minus start
};
VELM_RECORD(SubtitleEntry,
            field(&SubtitleEntry::text, "text"),
            field(&SubtitleEntry::start, "start"),
            field(&SubtitleEntry::duration, "duration"));

// Result of ytdlp_download_subtitles.
struct SubtitleResult {
  bool success = false;
  std::optional<std::vector<SubtitleEntry>> subtitles;
  std::optional<std::string> language;
  std::optional<std::string> file_path;
  std::optional<std::string> error;
};
VELM_RECORD(SubtitleResult,
            field(&SubtitleResult::success, "success"),
            field(&SubtitleResult::subtitles, "subtitles"),
            field(&SubtitleResult::language, "language"),
            field(&SubtitleResult::file_path, "file_path"),
            field(&SubtitleResult::error, "error"));

// Result of ytdlp_check_playback_cache.
struct PlaybackCacheStatus {
  bool exists = false;
  std::optional<std::string> path;
  std::optional<std::uint64_t> file_size;
};
VELM_RECORD(PlaybackCacheStatus,
            field(&PlaybackCacheStatus::exists, "exists"),
            field(&PlaybackCacheStatus::path, "path"),
            field(&PlaybackCacheStatus::file_size, "file_size"));

// The `options` argument of ytdlp_download_video (read). Keys are snake_case
// only: a camelCase spelling such as "outputPath" is an unknown key and is
// skipped.
struct DownloadOptions {
  std::string url;
  std::optional<std::string> output_path;
  std::optional<std::string> quality;  // only "480p", "720p", "1080p" cap
  std::optional<std::string> cookies_file;
  bool audio_only = false;
  std::optional<std::string> platform;  // accepted, not acted on
};
VELM_RECORD(DownloadOptions,
            field(&DownloadOptions::url, "url"),
            field(&DownloadOptions::output_path, "output_path"),
            field(&DownloadOptions::quality, "quality"),
            field(&DownloadOptions::cookies_file, "cookies_file"),
            field(&DownloadOptions::audio_only, "audio_only"),
            field(&DownloadOptions::platform, "platform"));

// ---------------------------------------------------------------------------
// Format filters of ytdlp_get_playback_url. A codec is present when the
// value is given and is not exactly "none" ("None" counts as present); a
// format without a height passes any limit.
// ---------------------------------------------------------------------------

bool fits_video_format(const VideoFormat& format, std::int32_t limit);
bool is_audio_only_format(const VideoFormat& format);
bool fits_combined_format(const VideoFormat& format, std::int32_t limit);

// ---------------------------------------------------------------------------
// WATCHED_LOGIN_PLATFORMS: the process-wide set of platform ids that have a
// running login watcher. Testing for an id and inserting it happen under one
// lock hold, so two concurrent starts for one platform start one watcher.
// ---------------------------------------------------------------------------

// Adds `platform`; false when it was already being watched.
bool watch_login_platform(const std::string& platform);
// Removes `platform` (a login watcher ends, whatever its outcome).
void unwatch_login_platform(const std::string& platform);
bool is_login_platform_watched(const std::string& platform);

}  // namespace app_core::yt_dlp
