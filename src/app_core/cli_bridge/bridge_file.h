// The file through which the command-line tool finds a running window
// instance: "cli-bridge.json" in the application-data folder.
#pragma once

#include <filesystem>
#include <string>

namespace app_core::cli_bridge {

inline constexpr const char* kBridgeFileName = "cli-bridge.json";

std::filesystem::path bridge_file_path(const std::filesystem::path& app_data_dir);

// Called before this process writes its bridge file (token `token`): a
// file of another process found there is kept, to be put back at exit.
void note_bridge_file_replacing(const std::filesystem::path& app_data_dir, const std::string& token);
// Records the token of the bridge file this process has just written.
void note_bridge_file_written(const std::string& token);

// At exit: the bridge file goes only when it is still the one this process
// wrote (its token). A file another window wrote since, or any file when
// this process wrote none, stays. When this process had replaced another
// one's file and a listener of this user's still holds that bridge's port,
// the other file is put back (a
// test tool started beside a running window leaves it reachable). A
// missing folder or file and every deletion error are ignored.
void remove_bridge_file(const std::filesystem::path& app_data_dir);

}  // namespace app_core::cli_bridge
