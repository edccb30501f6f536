// Where the system keeps its working files: the cache root, the export,
// download and screenshot folders, each replaceable by a folder of the
// user's choice, and the commands that show, choose and reset them.
//
// Each choice lives in a small JSON settings file of its own directly in the
// application-data folder (cache_config.json, export_config.json,
// download_config.json, screenshot_config.json), holding one member: the
// chosen folder's path, or "" after a reset. Nothing is held in memory: every
// call reads the file again. A file that is missing or holds anything else
// (garbage, null, a number, "", a path that no longer exists) means "no
// custom folder" and is left untouched. Writes replace the whole file
// through a temporary file in the same folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/file_ops/records.h"
#include "platform/owned_folder.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::file_ops {

inline constexpr std::string_view kCacheConfigFile = "cache_config.json";
inline constexpr std::string_view kCacheConfigKey = "custom_cache_dir";
inline constexpr std::string_view kExportConfigFile = "export_config.json";
inline constexpr std::string_view kExportConfigKey = "custom_export_dir";
inline constexpr std::string_view kDownloadConfigFile = "download_config.json";
inline constexpr std::string_view kDownloadConfigKey = "custom_download_dir";
inline constexpr std::string_view kScreenshotConfigFile = "screenshot_config.json";
inline constexpr std::string_view kScreenshotConfigKey = "custom_screenshot_dir";
// The probe written into a chosen folder to prove it writable.
inline constexpr std::string_view kProbeFileName = ".velmora_test";

using DefaultFolderFn = runtime::Result<std::filesystem::path> (*)(const shell::App&);

// ---- settings files ----------------------------------------------------------

// The settings file in the application-data folder (not created).
runtime::Result<std::filesystem::path> folder_config_path(const shell::App& app,
                                                          std::string_view file);
// The custom folder stored under `key`, when it names an existing entry.
std::optional<std::filesystem::path> read_custom_dir(const shell::App& app, std::string_view file,
                                                     std::string_view key);
// Replaces the file with {"<key>": "<path>"} ("" without a path), pretty
// printed with two blanks and no final line feed.
runtime::Result<void> write_custom_dir(const shell::App& app, std::string_view file,
                                       std::string_view key,
                                       const std::optional<std::string>& path);

runtime::Result<std::filesystem::path> cache_config_path(const shell::App& app);
std::optional<std::filesystem::path> read_custom_cache_dir(const shell::App& app);
runtime::Result<void> write_custom_cache_dir(const shell::App& app,
                                             const std::optional<std::string>& path);

// ---- folders in use ------------------------------------------------------------

// The cache root: the custom cache folder, else the application cache folder
// (not created here; every cache user creates its own sub-folder).
runtime::Result<std::filesystem::path> get_cache_dir(const shell::App& app);
// The cache sub-folder `name` ("playback", "screenshots", ...) of the cache
// root `root`, open. A root the user chose may be a shared folder where
// another user made `name` first: their folder is never used, and the
// program's own private folder beside it ("playback.2", ...) is, the same
// one on every call (platform::own_folder_or_beside). `Make` makes the root
// and the sub-folder when missing; `Fail` makes nothing (an error then).
runtime::Result<platform::OwnedFolder> open_cache_subfolder(const std::filesystem::path& root,
                                                            const std::string& name,
                                                            platform::Missing missing = platform::Missing::Make);
// For walks that measure or empty a cache sub-folder: the path of the
// user's own folder `name` (as `open_cache_subfolder` finds it, nothing
// made), else `root`/`name` when what bears the name is the user's (a link,
// a file: the walk reports it as before) or nothing is there, else (another
// user's) empty.
std::filesystem::path own_cache_subfolder_path(const std::filesystem::path& root, const std::string& name);
// Default folders, created (with parents) on every call.
runtime::Result<std::filesystem::path> default_export_dir(const shell::App& app);
runtime::Result<std::filesystem::path> default_download_dir(const shell::App& app);
runtime::Result<std::filesystem::path> default_screenshot_dir(const shell::App& app);
// The custom folder when set (returned unchanged, not created), else the default.
runtime::Result<std::filesystem::path> get_export_dir(const shell::App& app);
runtime::Result<std::filesystem::path> get_download_dir(const shell::App& app);
runtime::Result<std::filesystem::path> get_screenshot_dir(const shell::App& app);

// The folder picker, the writability probe, the save and the default folder:
// the flow of every select_custom_*_folder command but the cache's.
runtime::Result<FolderInfo> pick_custom_folder(const shell::App& app, std::string_view file,
                                               std::string_view key, DefaultFolderFn default_dir);

// ---- commands ------------------------------------------------------------------

// Command "get_cache_folder_path".
runtime::Result<FolderInfo> get_cache_folder_path(const shell::App& app);
// Command "select_custom_cache_folder".
runtime::Result<FolderInfo> select_custom_cache_folder(const shell::App& app);
// Command "reset_cache_folder_to_default".
runtime::Result<FolderInfo> reset_cache_folder_to_default(const shell::App& app);

// Command "get_download_folder_path".
runtime::Result<FolderInfo> get_download_folder_path(const shell::App& app);
// Command "select_custom_download_folder".
runtime::Result<FolderInfo> select_custom_download_folder(const shell::App& app);
// Command "reset_download_folder_to_default".
runtime::Result<FolderInfo> reset_download_folder_to_default(const shell::App& app);

// Command "get_export_folder_path".
runtime::Result<FolderInfo> get_export_folder_path(const shell::App& app);
// Command "select_custom_export_folder".
runtime::Result<FolderInfo> select_custom_export_folder(const shell::App& app);
// Command "reset_export_folder_to_default".
runtime::Result<FolderInfo> reset_export_folder_to_default(const shell::App& app);

// Command "get_screenshot_folder_path".
runtime::Result<FolderInfo> get_screenshot_folder_path(const shell::App& app);
// Command "select_custom_screenshot_folder".
runtime::Result<FolderInfo> select_custom_screenshot_folder(const shell::App& app);
// Command "reset_screenshot_folder_to_default".
runtime::Result<FolderInfo> reset_screenshot_folder_to_default(const shell::App& app);

}  // namespace app_core::file_ops
