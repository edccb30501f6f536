#include "app_core/file_ops/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app_core/file_ops/folder_tree.h"
#include "app_core/file_ops/folders.h"
#include "app_core/file_ops/local_fs.h"
#include "runtime/log.h"

namespace app_core::file_ops {
namespace {

// The user's folders that may lie inside the cache root. Computed without
// creating anything.
std::vector<fs::path> user_folders(const shell::App& app) {
  std::vector<fs::path> out;
  if (auto custom = read_custom_dir(app, kDownloadConfigFile, kDownloadConfigKey)) {
    out.push_back(*custom);
  } else if (auto cache = app.path().app_cache_dir()) {
    out.push_back(*cache / "downloads");
  }
  if (auto custom = read_custom_dir(app, kExportConfigFile, kExportConfigKey)) out.push_back(*custom);
  if (auto custom = read_custom_dir(app, kScreenshotConfigFile, kScreenshotConfigKey))
    out.push_back(*custom);
  return out;
}

struct Sweep {
  bool remove = false;        // false: measure only
  std::uint64_t bytes = 0;    // measured (and, when removing, removed)
  std::optional<std::string> error;  // first removal failure
};

std::uint64_t entry_size(const fs::path& path, const struct stat& st) {
  return S_ISDIR(st.st_mode) ? dir_size(path) : static_cast<std::uint64_t>(st.st_size);
}

// Measures or removes everything in `dir` except the folders in `keep` and
// the folders on the way to them.
void sweep_except(const fs::path& dir, const std::vector<fs::path>& keep, Sweep& sweep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (sweep.remove && !sweep.error) sweep.error = os_error_text(ec);
    return;
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    bool kept = false, on_the_way = false;
    for (const auto& k : keep) {
      if (same_or_inside(entry, k)) kept = true;
      else if (same_or_inside(k, entry)) on_the_way = true;
    }
    if (kept) continue;
    if (on_the_way) {
      if (S_ISDIR(st.st_mode)) sweep_except(entry, keep, sweep);
      continue;
    }
    const std::uint64_t size = entry_size(entry, st);
    if (!sweep.remove) {
      sweep.bytes += size;
      continue;
    }
    runtime::Result<void> removed =
        S_ISDIR(st.st_mode) ? remove_folder_tree(entry)
        : ::unlink(entry.c_str()) == 0 ? runtime::Result<void>{}
                                        : runtime::Err(os_error_text(errno));
    if (removed) {
      sweep.bytes += size;
    } else if (!sweep.error) {
      sweep.error = removed.error();
    }
  }
}

// The cache part of one sub-folder: measured, or removed. Nothing when the
// sub-folder does not exist.
std::optional<Sweep> sweep_subfolder(const fs::path& folder, const std::vector<fs::path>& user,
                                     bool remove) {
  if (!path_exists(folder)) return std::nullopt;
  Sweep sweep;
  sweep.remove = remove;
  std::vector<fs::path> inside;
  for (const auto& u : user) {
    if (same_or_inside(folder, u)) return sweep;  // all of it is the user's
    if (same_or_inside(u, folder)) inside.push_back(u);
  }
  if (!inside.empty()) {
    sweep_except(folder, inside, sweep);
    return sweep;
  }
  const std::uint64_t size = dir_size(folder);
  if (!remove) {
    sweep.bytes = size;
  } else if (auto removed = remove_folder_tree(folder)) {
    sweep.bytes = size;
  } else {
    sweep.error = removed.error();
  }
  return sweep;
}

}  // namespace

runtime::Result<std::uint64_t> get_all_cache_size(const shell::App& app) {
  auto root = get_cache_dir(app);
  if (!root) return runtime::Err(root.error());
  const auto user = user_folders(app);
  std::uint64_t total = 0;
  for (const char* name : kCacheSubfolders) {
    if (auto sweep = sweep_subfolder(*root / name, user, false)) total += sweep->bytes;
  }
  return total;
}

runtime::Result<std::uint64_t> clear_all_cache(const shell::App& app) {
  auto root = get_cache_dir(app);
  if (!root) return runtime::Err(root.error());
  const auto user = user_folders(app);
  std::uint64_t freed = 0;
  for (const char* name : kCacheSubfolders) {
    auto sweep = sweep_subfolder(*root / name, user, true);
    if (!sweep) continue;
    if (sweep->error) {
      logging::warn(kFileOpsTarget, "清理缓存文件夹 {} 失败: {}", name, *sweep->error);
      continue;
    }
    freed += sweep->bytes;
    logging::info(kFileOpsTarget, "已清理缓存文件夹: {}", name);
  }
  logging::info(kFileOpsTarget, "已清理缓存总计: {} bytes", freed);
  return freed;
}

runtime::Result<CacheMigrationResult> migrate_cache_to_new_folder(const shell::App&,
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
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec || !is_folder(to))
    return runtime::Err(fmt::format("创建目标目录失败: {}", os_error_text(ec ? ec.value() : ENOTDIR)));

  // What moves, and whether the new root can take it without losing anything
  // of its own: a same-named entry there must be an empty folder.
  std::vector<const char*> moving;
  for (const char* name : kCacheSubfolders) {
    if (!from_usable || !is_folder(from / name)) continue;
    const fs::path target = to / name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      const bool empty_folder = S_ISDIR(st.st_mode) && fs::is_empty(target, ec) && !ec;
      if (!empty_folder)
        return runtime::Err(fmt::format("目标目录中已存在 {}，请先移走它或选择其他目录: {}", name,
                                        path_text(target)));
    }
    moving.push_back(name);
  }

  CacheMigrationResult result;
  for (const char* name : moving) {
    const fs::path source = from / name;
    const fs::path target = to / name;
    const std::uint64_t size = dir_size(source);
    ::rmdir(target.c_str());  // the empty folder checked above, if any
    if (::rename(source.c_str(), target.c_str()) != 0) {
      if (auto copied = copy_dir_recursive(source, target); !copied) return runtime::Err(copied.error());
      if (auto removed = remove_folder_tree(source); !removed)
        return runtime::Err(fmt::format("删除源目录 {} 失败: {}", name, removed.error()));
    }
    result.migrated_size += size;
    result.migrated_folders.emplace_back(name);
    logging::info(kFileOpsTarget, "已迁移缓存文件夹: {} ({} bytes)", name, size);
  }
  logging::info(kFileOpsTarget, "缓存迁移完成: {} 个文件夹, {} bytes", result.migrated_folders.size(),
                result.migrated_size);
  result.success = true;
  return result;
}

}  // namespace app_core::file_ops
