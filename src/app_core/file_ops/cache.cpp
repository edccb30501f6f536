#include "app_core/file_ops/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app_core/file_ops/cache_migration.h"
#include "app_core/file_ops/folder_tree.h"
#include "app_core/file_ops/folders.h"
#include "app_core/file_ops/local_fs.h"
#include "runtime/log.h"
#include "platform/created_files.h"

namespace app_core::file_ops {
namespace {

// The user's folders, by identity, that may lie inside the cache: the
// download folder in effect, the default download folder (still the home
// of videos downloaded before another folder was chosen), and the custom
// export and screenshot folders. Computed without creating anything.
std::vector<fs::path> user_folder_paths(const shell::App& app) {
  std::vector<fs::path> paths;
  if (auto custom = read_custom_dir(app, kDownloadConfigFile, kDownloadConfigKey)) paths.push_back(*custom);
  if (auto cache = app.path().app_cache_dir()) paths.push_back(*cache / "downloads");
  if (auto custom = read_custom_dir(app, kExportConfigFile, kExportConfigKey)) paths.push_back(*custom);
  if (auto custom = read_custom_dir(app, kScreenshotConfigFile, kScreenshotConfigKey)) paths.push_back(*custom);
  return paths;
}

std::vector<FolderId> user_folders(const shell::App& app) {
  std::vector<FolderId> out;
  for (const auto& p : user_folder_paths(app))
    if (auto id = folder_id(p)) out.push_back(*id);
  return out;
}

// The user folder that `folder` is or holds, if any: such a cache sub-folder
// stays where it is at a migration, since the program goes on looking for
// the user's folder at its path (the default download folder is always the
// application cache folder's "downloads", whatever the cache root).
std::optional<fs::path> user_folder_within(const fs::path& folder, const std::vector<fs::path>& user) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;  // a link moves as itself
  for (const auto& p : user)
    if (folder_id(p) && same_or_inside(p, folder)) return p;
  return std::nullopt;
}

// One cache sub-folder, measured or removed. Nothing when it does not exist.
// A link bearing the name is counted and removed as the link itself; a file
// bearing it counts nothing and cannot be removed.
std::optional<SweepResult> sweep_subfolder(const fs::path& folder, const std::vector<FolderId>& user,
                                           bool remove) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  SweepResult sweep;
  if (S_ISLNK(st.st_mode)) {
    if (!remove || ::unlink(folder.c_str()) == 0)
      sweep.bytes = static_cast<std::uint64_t>(st.st_size);
    else
      sweep.error = os_error_text(errno);
    return sweep;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (remove) sweep.error = os_error_text(ENOTDIR);
    return sweep;
  }
  return sweep_tree(folder, user, remove);
}

}  // namespace

runtime::Result<std::uint64_t> get_all_cache_size(const shell::App& app) {
  auto root = get_cache_dir(app);
  if (!root) return runtime::Err(root.error());
  const auto user = user_folders(app);
  std::uint64_t total = 0;
  for (const char* name : kCacheSubfolders) {
    if (auto sweep = sweep_subfolder(own_cache_subfolder_path(*root, name), user, false)) total += sweep->bytes;
  }
  return total;
}

runtime::Result<std::uint64_t> clear_all_cache(const shell::App& app) {
  auto root = get_cache_dir(app);
  if (!root) return runtime::Err(root.error());
  const auto user = user_folders(app);
  std::uint64_t freed = 0;
  for (const char* name : kCacheSubfolders) {
    auto sweep = sweep_subfolder(own_cache_subfolder_path(*root, name), user, true);
    if (!sweep) continue;
    if (sweep->error) {
      logging::warn(kFileOpsTarget, "清理缓存文件夹 {} 失败: {}", name, *sweep->error);
      continue;
    }
    freed += sweep->bytes;
    if (!sweep->kept_something)
      logging::info(kFileOpsTarget, "已清理缓存文件夹: {}", name);
    else if (sweep->bytes > 0)
      logging::info(kFileOpsTarget, "已清理缓存文件夹: {}（其中的用户文件夹已保留）", name);
    else
      logging::info(kFileOpsTarget, "缓存文件夹 {} 是用户文件夹或只含用户文件夹，已保留", name);
  }
  logging::info(kFileOpsTarget, "已清理缓存总计: {} bytes", freed);
  return freed;
}

runtime::Result<CacheMigrationResult> migrate_cache_to_new_folder(const shell::App& app,
                                                                  const std::string& from_path,
                                                                  const std::string& to_path) {
  const fs::path from(from_path);
  const fs::path to(to_path);
  if (!usable_path_text(to_path))
    return runtime::Err(fmt::format("创建目标目录失败: {}", os_error_text(ENOENT)));
  // An empty old root names nothing (joined with a name it would point into
  // the working folder).
  const bool from_usable = usable_path_text(from_path);
  if (from_usable) {
    if (same_or_inside(to, from) && same_or_inside(from, to))
      return runtime::Err(fmt::format("目标目录与当前缓存目录相同: {}", to_path));
    if (same_or_inside(to, from))
      return runtime::Err(fmt::format("目标目录不能位于当前缓存目录之内: {}", to_path));
    if (same_or_inside(from, to))
      return runtime::Err(fmt::format("目标目录不能包含当前缓存目录: {}", to_path));
  }
  std::error_code ec = platform::make_folders(to);
  if (ec || !is_folder(to))
    return runtime::Err(fmt::format("创建目标目录失败: {}", os_error_text(ec ? ec.value() : ENOTDIR)));

  auto data_dir = app.path().app_data_dir();
  if (!data_dir) return runtime::Err(data_dir.error());
  // A migration a kill stopped: between the same roots it goes on where it
  // stopped, between others it is undone first.
  auto left = MigrationJournal::left(*data_dir);
  if (!left) return runtime::Err(left.error());
  std::optional<MigrationJournal> journal = std::move(*left);
  if (journal && (journal->plan().from != from_path || journal->plan().to != to_path)) {
    if (auto undone = undo_migration(journal->plan()); !undone) return runtime::Err(undone.error());
    journal->end();
    journal.reset();
  }
  auto resumed = [&](const char* name) {
    if (!journal) return false;
    const auto& names = journal->plan().names;
    return std::find(names.begin(), names.end(), name) != names.end();
  };

  // What moves, and whether the new root can take it without losing anything
  // of its own: a same-named entry there must be an empty folder, or the
  // part of this migration that a stopped run placed there.
  std::vector<std::string> moving;
  const auto user = user_folder_paths(app);
  for (const char* name : kCacheSubfolders) {
    const fs::path target = to / name;
    if (resumed(name)) {
      if (is_folder(from / name) || path_exists(target)) moving.emplace_back(name);
      continue;
    }
    if (!from_usable || !is_folder(from / name)) continue;  // a link to a folder moves as the link
    if (auto kept = user_folder_within(from / name, user)) {
      logging::info(kFileOpsTarget, "缓存文件夹 {} 是用户文件夹或含有用户文件夹 {}，未迁移", name, path_text(*kept));
      continue;
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      const bool empty_folder = S_ISDIR(st.st_mode) && fs::is_empty(target, ec) && !ec;
      if (!empty_folder)
        return runtime::Err(fmt::format("目标目录中已存在 {}，请先移走它或选择其他目录: {}", name,
                                        path_text(target)));
    }
    moving.emplace_back(name);
  }

  CacheMigrationResult result;
  if (moving.empty()) {
    if (journal) journal->end();
  } else if (!journal) {
    auto begun = MigrationJournal::begin(*data_dir, MigrationPlan{from_path, to_path, moving});
    if (!begun) return runtime::Err(begun.error());
    journal.emplace(std::move(*begun));
  }
  for (const auto& name : moving) {
    auto size = move_cache_subfolder(journal->plan(), name);
    if (!size) {
      // The cache stays at the old root: what moved before (the user's
      // downloads among it) goes back there, or the program would no
      // longer find it. What cannot go back stays in the journal, for the
      // next start to finish.
      std::string error = size.error();
      if (auto undone = undo_migration(journal->plan()); !undone)
        error += "；" + undone.error();
      else
        journal->end();
      return runtime::Err(error);
    }
    result.migrated_size += *size;
    result.migrated_folders.push_back(name);
    logging::info(kFileOpsTarget, "已迁移缓存文件夹: {} ({} bytes)", name, *size);
  }
  if (journal) journal->end();
  logging::info(kFileOpsTarget, "缓存迁移完成: {} 个文件夹, {} bytes", result.migrated_folders.size(),
                result.migrated_size);
  result.success = true;
  return result;
}

void finish_left_cache_migration(const shell::App& app) {
  auto data_dir = app.path().app_data_dir();
  if (!data_dir) return;
  auto left = MigrationJournal::left(*data_dir);
  if (!left || !*left) return;  // none, or one that runs now
  auto& journal = **left;
  if (auto undone = undo_migration(journal.plan()); !undone) {
    logging::warn(kFileOpsTarget, "未完成的缓存迁移未能撤销: {}", undone.error());
    return;
  }
  logging::info(kFileOpsTarget, "未完成的缓存迁移已撤销，缓存仍在 {}", journal.plan().from);
  journal.end();
}

}  // namespace app_core::file_ops
