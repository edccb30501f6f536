// Inside the yt-dlp downloads: what the video and the audio downloads share.
// Only the download files of this folder include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace app_core::yt_dlp {

// The log target of every download.
inline constexpr std::string_view kDownloadTarget = "app_core::yt_dlp::download";

// The file's size; 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);
// A regular file of at least one byte.
bool non_empty_file(const std::filesystem::path& path);

}  // namespace app_core::yt_dlp
