// Where the command line finds its files on Linux. The settings file and the
// bridge file are the windowed face's, in the application-data folder of
// this build's identifier (`app_identifier`), so a branded build finds its
// own; the manifest cache is shared by every build.
//
//   settings       ${XDG_DATA_HOME:-~/.local/share}/<identifier>/.settings.json
//   bridge         ${XDG_DATA_HOME:-~/.local/share}/<identifier>/cli-bridge.json
//   manifest cache ${XDG_CACHE_HOME:-~/.cache}/velmora/cli-manifest.json
//   extraction     ${XDG_CACHE_HOME:-~/.cache}/<identifier>/<cli_subtitles|cli_audio>
//   temporary      $TMPDIR (else /tmp)
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace app_core::cli_mode {

// Nothing when the folder cannot be determined (no usable home). Nothing
// here creates a file or a folder.
std::optional<std::filesystem::path> desktop_settings_path();
std::optional<std::filesystem::path> cli_bridge_file_path();
std::optional<std::filesystem::path> cli_manifest_cache_path();
std::optional<std::filesystem::path> cli_extraction_dir(std::string_view name);
std::filesystem::path cli_temp_dir();

// The settings file is read whole only up to this size; a larger one counts
// as unreadable.
inline constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;

}  // namespace app_core::cli_mode
