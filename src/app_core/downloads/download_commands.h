// The interface's download commands: an HLS stream, a programme delivered as
// separate video and audio HLS streams, and any URL (file_download.h). Each
// succeeds at once when something already exists at `filePath`.
#pragma once

#include <optional>
#include <string>

#include "app_core/downloads/file_download.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::downloads {

// Command "download_m3u8_video" (keys `url`, `filePath`).
runtime::Result<void> download_m3u8_video(const shell::App& app, const std::string& url, const std::string& file_path);

// Command "download_separated_hls_video" (keys `videoUrl`, `audioUrl`,
// `filePath`): two separate playlists are joined through a temporary master
// playlist "velmora_combined_<uuid>.m3u8" in the temporary folder, removed
// before the command returns; otherwise the better of the two alone.
runtime::Result<void> download_separated_hls_video(const shell::App& app, const std::string& video_url,
                                                   const std::optional<std::string>& audio_url,
                                                   const std::string& file_path);

// Command "download_file" (keys `url`, `filePath`, `headers`).
runtime::Result<void> download_file(const shell::App& app, const std::string& url, const std::string& file_path,
                                    const std::optional<HeaderMap>& headers);

}  // namespace app_core::downloads
