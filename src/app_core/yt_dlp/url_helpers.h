// Small stateless helpers every yt-dlp caller shares: which site a link
// belongs to, the video id that names cached files, the first percentage of
// a progress line, cookie files by platform and by link, the proxy list of
// the retry runner, and the checks that keep outside text from ever acting
// as a yt-dlp option.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace app_core::yt_dlp {

// The site domains, one value per kind, in lower case.
inline constexpr std::string_view kYoutubeDomain = "youtube.com";
inline constexpr std::string_view kYoutubeShortDomain = "youtu.be";
inline constexpr std::string_view kBilibiliDomain = "bilibili.com";
inline constexpr std::string_view kBilibiliShortDomain = "b23.tv";

inline constexpr const char* kProxiesEnv = "VELMORA_YT_DLP_PROXIES";

// Substring tests over the whole link; the first two ignore ASCII case.
bool is_youtube_url(std::string_view link);
bool is_bilibili_url(std::string_view link);
bool is_youtube_url_exact(std::string_view link);

// The id that names a video's cached files: 11 id characters of a YouTube
// link ("v=" or the short domain), else "BV…"/"av…" of a Bilibili link with
// "_p<N>" for a part other than 1. Nothing for other links.
std::optional<std::string> extract_video_id(std::string_view link);

// The first "<digits>[.<digits>]%" of a line, percent sign included.
std::optional<std::string_view> parse_percent_progress(std::string_view line);
// The number of that percentage, when it reads.
std::optional<double> percent_value(std::string_view line);

// A platform id: 1 to 64 ASCII letters, digits, "-" and "_" (it names a
// file, a window and a log line).
bool is_platform_id(std::string_view id);
// The platform whose saved cookie file is named `file_name`: "<id>.txt"
// with a platform id. Nothing for any other name (hidden and temporary
// files, other extensions).
std::optional<std::string> platform_of_cookie_file(std::string_view file_name);

// `<cookies_dir>/<platform>.txt`; characters other than ASCII letters,
// digits, "_" and "-" become "_", so the file always lies directly inside.
std::filesystem::path platform_cookie_file(const std::filesystem::path& cookies_dir,
                                           std::string_view platform);
// The saved cookie file of the link's platform (youtube, else bilibili) when
// an entry exists there.
std::optional<std::filesystem::path> existing_cookie_file_for_url(
    const std::filesystem::path& cookies_dir, std::string_view link);

// VELMORA_YT_DLP_PROXIES split at ",", pieces trimmed, empty ones dropped.
std::vector<std::string> ytdlp_proxies_from_env();
// The proxy of attempt `attempt` (1-based): none on the first attempt or
// with an empty list, else item (attempt - 2) modulo the list's length.
std::optional<std::string> proxy_for_attempt(const std::vector<std::string>& proxies,
                                             unsigned attempt);
// A proxy text fit for a log line: "user:password@" is left out.
std::string mask_proxy(std::string_view proxy);

// The link a caller hands to yt-dlp, checked: an http(s) URL with no
// white space or control characters, never starting with "-". The error
// text names the fault.
runtime::Result<void> check_media_url(std::string_view link);

// `%` doubled, so a folder name cannot act as an output-template field.
std::string escape_output_template(std::string_view text);

}  // namespace app_core::yt_dlp
