// Readers of yt-dlp's JSON: one playlist entry ("--flat-playlist
// --dump-json", one object a line) into a PlaylistVideo, one element of a
// video's "formats" into a VideoFormat. Lenient: a member that is missing or
// of another type takes its default; only a missing link refuses a record.
// Also the modification stamp that marks cached yt-dlp output as stale.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "app_core/yt_dlp/records.h"

namespace app_core::yt_dlp {

std::optional<PlaylistVideo> parse_playlist_entry(const nlohmann::json& entry);
std::optional<VideoFormat> parse_video_format(const nlohmann::json& format);

// Last-write time of the file (links followed); none without a path or when
// its metadata cannot be read.
std::optional<std::filesystem::file_time_type> file_modified_time(
    const std::optional<std::filesystem::path>& path);

}  // namespace app_core::yt_dlp
