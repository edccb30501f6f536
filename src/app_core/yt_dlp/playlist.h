// Listing a playlist's or channel's videos without downloading them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/records.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

// Command "ytdlp_list_playlist_videos": yt-dlp in flat-playlist mode through
// the retry runner; with `use_cookies` and a platform whose saved cookie file
// exists, that file goes with the run; `limit` of 1 or more stops at that
// playlist position. Never installs yt-dlp. A failed listing resolves with
// success false and yt-dlp's error; only a refused link, a missing yt-dlp or
// one that cannot start reject the call.
runtime::Result<PlaylistResult> ytdlp_list_playlist_videos(const YtdlpContext& ctx, const std::string& url,
                                                           bool use_cookies,
                                                           const std::optional<std::string>& platform,
                                                           const std::optional<std::uint32_t>& limit);

// The listing's sign-in markers in yt-dlp's error output.
bool playlist_needs_auth(std::string_view stderr_text);

}  // namespace app_core::yt_dlp
