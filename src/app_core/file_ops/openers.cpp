/*
 * Finds or creates a target, then passes it to one shared helper that chooses between opening and
 * revealing. Each command puts its own prefix before the error of the step that failed, so the
 * user can tell a creation failure from an opener failure.
 */
#include "app_core/file_ops/openers.h"

#include <system_error>

#include <fmt/format.h>

#include "app_core/file_ops/folders.h"
#include "app_core/file_ops/local_fs.h"
#include "platform/created_files.h"

namespace app_core::file_ops {
namespace {

// Creates the folder (with parents) unless something is already there.
runtime::Result<void> ensure_present(const fs::path& folder) {
  // Whatever exists counts as present, even a file; the helper below then reveals it instead of
  // opening it.
  if (path_exists(folder)) return {};
  std::error_code ec = platform::make_folders(folder);
  if (ec) return runtime::Err(os_error_text(ec));
  return {};
}

// A folder opens in the file manager; anything else is only revealed in its
// folder, so no path ever reaches a program that would run it.
runtime::Result<void> show_in_file_manager(const shell::App& app, const std::string& path) {
  // Links are followed, so a link to a folder opens as a folder.
  return is_folder(path) ? app.open_path(path) : app.reveal_path(path);
}

}  // namespace

runtime::Result<void> open_path_in_finder(const shell::App& app, const std::string& path) {
  std::string target = path;
  // Only a leading "~/" is expanded; "~" alone stays as typed. Both characters are cut off, since
  // joining "/Docs" to the home folder would discard the home part. Without a home folder the text
  // is tested unexpanded.
  if (path.rfind("~/", 0) == 0) {
    if (auto home = app.path().home_dir()) target = path_text(*home / path.substr(2));
  }
  if (!path_exists(target)) return runtime::Err(fmt::format("路径不存在: {}", target));
  if (auto opened = show_in_file_manager(app, target); !opened)
    return runtime::Err(fmt::format("打开路径失败: {}", opened.error()));
  return {};
}

runtime::Result<void> open_cache_folder(const shell::App& app) {
  auto root = get_cache_dir(app);
  // This error passes through without a prefix.
  if (!root) return runtime::Err(root.error());
  if (auto made = ensure_present(*root); !made)
    return runtime::Err(fmt::format("创建缓存目录失败: {}", made.error()));
  if (auto opened = show_in_file_manager(app, path_text(*root)); !opened)
    return runtime::Err(fmt::format("打开缓存目录失败: {}", opened.error()));
  return {};
}

runtime::Result<void> open_log_folder(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return runtime::Err(fmt::format("无法获取应用数据目录: {}", dir.error()));
  if (auto made = ensure_present(*dir); !made)
    return runtime::Err(fmt::format("创建日志目录失败: {}", made.error()));
  if (auto opened = show_in_file_manager(app, path_text(*dir)); !opened)
    return runtime::Err(fmt::format("打开日志文件夹失败: {}", opened.error()));
  return {};
}

}  // namespace app_core::file_ops
