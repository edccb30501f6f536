// The file through which the command-line tool finds a running window
// instance: "cli-bridge.json" in the application-data folder.
#pragma once

#include <filesystem>

namespace app_core::cli_bridge {

inline constexpr const char* kBridgeFileName = "cli-bridge.json";

std::filesystem::path bridge_file_path(const std::filesystem::path& app_data_dir);

// Deletes the bridge file at exit; a missing folder or file and every
// deletion error are ignored.
void remove_bridge_file(const std::filesystem::path& app_data_dir);

}  // namespace app_core::cli_bridge
