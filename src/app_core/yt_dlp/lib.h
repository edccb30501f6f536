// The tooling commands of the interface: install, check and update yt-dlp,
// report the tooling's state, and look up a link's direct media URLs.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/records.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

// Command "install_ytdlp": downloads yt-dlp (always), then Deno when it is
// missing; a failed Deno installation is only logged. Answers yt-dlp's path.
runtime::Result<std::string> install_ytdlp(const YtdlpContext& ctx);
// Command "check_ytdlp_installed": yt-dlp is an executable file that
// answers "--version".
bool check_ytdlp_installed(const YtdlpContext& ctx);
// Command "update_ytdlp": "yt-dlp -U"; when that fails, a fresh download.
runtime::Result<std::string> update_ytdlp(const YtdlpContext& ctx);

// The platforms that have a file in the cookies folder: each entry's name
// without its last extension, in folder order. Empty without the folder.
runtime::Result<std::vector<std::string>> list_cookie_platforms(const YtdlpContext& ctx);
// Command "get_ytdlp_state".
runtime::Result<YtdlpState> get_ytdlp_state(const YtdlpContext& ctx);

// Height limit of a quality name: "720p" 720, "480p" 480, "360p" 360, else 1080.
std::int32_t quality_height_limit(const std::optional<std::string>& quality);
// height × 1000 plus the bitrate (truncated, clamped); missing figures count 0.
std::int32_t format_rank(const VideoFormat& format);
// Fills the picks and fields of the answer from yt-dlp's "--dump-json" document.
PlaybackUrlInfo playback_info_from_document(const nlohmann::json& document, std::int32_t height_limit);

// Command "ytdlp_get_playback_url".
runtime::Result<PlaybackUrlInfo> ytdlp_get_playback_url(const YtdlpContext& ctx, const std::string& url,
                                                        const std::optional<std::string>& quality,
                                                        const std::optional<std::string>& cookies_file);

}  // namespace app_core::yt_dlp
