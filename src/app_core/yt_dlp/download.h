// Media downloads through yt-dlp: a video (with a quality cap, as sound only,
// with cookies), a video's information, batches of links, the sound of a
// link for transcription (cached per video, one download per link at a
// time, watched for hangs), and the sound taken from a playback copy.
//
// Every reported success names a file that exists and is not empty: yt-dlp
// reports the path it finally wrote ("--print-to-file after_move:filepath"),
// which is checked before it is returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/records.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

inline constexpr const char* kAudioProgressEvent = "ytdlp-audio-progress";
inline constexpr const char* kBatchProgressEvent = "ytdlp-batch-progress";

// The value for "--ffmpeg-location": the absolute folder of the FFmpeg the
// tool runtime finds first (the program itself when it is not named
// "ffmpeg"), or none when that FFmpeg is the one on PATH (yt-dlp finds it
// there itself) or when there is none (yt-dlp then runs without one).
std::optional<std::filesystem::path> find_ffmpeg_location(const YtdlpContext& ctx);

// The cache root: the folder settings' cache folder, else "cache" in the
// application-data folder.
runtime::Result<std::filesystem::path> cache_folder(const YtdlpContext& ctx);

// "-f" of a quality name: "480p", "720p", "1080p" cap the height.
std::string quality_format(const std::optional<std::string>& quality);

// `name` inside `folder`: a relative name may not climb out of it; an
// absolute one is the user's own choice and is taken as it is.
runtime::Result<std::filesystem::path> output_inside(const std::filesystem::path& folder,
                                                     const std::string& name);

// Command "ytdlp_download_video".
runtime::Result<std::string> ytdlp_download_video(const YtdlpContext& ctx, const DownloadOptions& options);
// Command "ytdlp_download_with_cookies".
runtime::Result<std::string> ytdlp_download_with_cookies(const YtdlpContext& ctx, const std::string& url,
                                                         const std::string& output_path,
                                                         const std::optional<std::string>& cookies_file,
                                                         const std::optional<std::string>& quality);
// Command "ytdlp_get_video_info".
runtime::Result<VideoInfo> ytdlp_get_video_info(const YtdlpContext& ctx, const std::string& url,
                                                const std::optional<std::string>& cookies_file);
// Command "ytdlp_batch_download": the paths of the downloaded files in link
// order. Links that fail are reported in their "failed" events and in a
// warning; when every link fails the call fails with each link's reason.
runtime::Result<std::vector<std::string>> ytdlp_batch_download(const YtdlpContext& ctx,
                                                               const std::vector<std::string>& urls,
                                                               const std::optional<std::string>& output_dir,
                                                               const std::optional<std::string>& cookies_file,
                                                               const std::optional<std::uint64_t>& concurrency);
// Command "ytdlp_download_audio".
runtime::Result<DownloadResult> ytdlp_download_audio(const YtdlpContext& ctx, const std::string& url,
                                                     const std::optional<bool>& force_redownload);
// Command "ytdlp_extract_audio_from_playback_cache".
runtime::Result<DownloadResult> ytdlp_extract_audio_from_playback_cache(const YtdlpContext& ctx,
                                                                        const std::string& url);

// What a cancelled sound download answers, whether the cancel found it
// running or still waiting for its turn: success false, this error.
inline constexpr std::string_view kAudioCancelledText = "下载已取消";
DownloadResult cancelled_audio_result();

// The audio download's failure reading: whether it asks for a sign-in, and
// the message for the interface.
struct AudioFailure {
  bool needs_auth = false;
  std::string message;
};
AudioFailure read_audio_failure(std::string_view error_text);

}  // namespace app_core::yt_dlp
