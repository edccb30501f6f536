// Installing yt-dlp (its standalone Linux build) and the Deno runtime into
// the `libs` folder of the application-data folder, and the readiness gate
// every yt-dlp download passes first.
//
// A download goes to a temporary file beside its target, must match its
// expected SHA-256, is made executable, must answer "--version", and only
// then is renamed into place: a failed or partial download never replaces a
// working program. One installation per tool runs at a time; a second caller
// waits for it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app_core/yt_dlp/context.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

inline constexpr const char* kYtdlpInstallEvent = "ytdlp-install-progress";
inline constexpr const char* kDenoInstallEvent = "deno-install-progress";
inline constexpr const char* kAutoInstallEvent = "ytdlp-auto-install";

// File names as the sources publish them.
inline constexpr const char* kYtdlpAsset = "yt-dlp_linux";
inline constexpr const char* kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";

// The three sources, in the order they are tried.
std::vector<std::string> ytdlp_sources(const YtdlpSettings& settings);
std::vector<std::string> deno_sources(const YtdlpSettings& settings);

// A tool is installed when its path is a regular file we may execute that
// only this user can change (it and its folders up to the data folder).
bool tool_present(const std::filesystem::path& path);

// The program runs and "--version" exits 0 within the probe limit.
runtime::Result<void> answers_version(const YtdlpContext& ctx, const std::filesystem::path& program);

// Download and install; the installed program's path. Always downloads.
runtime::Result<std::string> install_ytdlp_internal(const YtdlpContext& ctx);
runtime::Result<std::string> install_deno(const YtdlpContext& ctx);

// yt-dlp's path, installing yt-dlp (with "ytdlp-auto-install" events) and
// then Deno when missing. A failed Deno installation is only logged. With
// the offline setting nothing is downloaded: a missing yt-dlp fails with
// "Failed to install video downloader: " + kOfflineNoDownload + "; put
// yt-dlp at <path>", and a missing Deno is passed over.
inline constexpr const char* kOfflineNoDownload = "not downloaded while VELMORA_OFFLINE=1";
runtime::Result<std::filesystem::path> ensure_ytdlp_ready(const YtdlpContext& ctx);

}  // namespace app_core::yt_dlp
