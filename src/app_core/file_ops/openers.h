// Handing a path to the desktop so that the user sees it: a path the
// interface names, the cache root, and the log folder (the application-data
// folder, where the log file lies).
//
// Folders open in the file manager. Anything else (a file, also a settings
// file's cache root that names a file) is revealed in its folder, never
// opened with its default program: a path must not become a way to run a
// program, script or launcher file.
#pragma once

#include <string>

#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::file_ops {

// Command "open_path_in_finder" (path): "~/" expanded to the home folder;
// "路径不存在: {}" when nothing is there, "打开路径失败: {}" when the opener fails.
runtime::Result<void> open_path_in_finder(const shell::App& app, const std::string& path);

// Command "open_cache_folder": the cache root, created when missing.
runtime::Result<void> open_cache_folder(const shell::App& app);

// Command "open_log_folder" (also the menu's action): the application-data
// folder, created when missing.
runtime::Result<void> open_log_folder(const shell::App& app);

}  // namespace app_core::file_ops
