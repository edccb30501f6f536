/*
 * Decides which folders hold the cache, downloads, exports and screenshots, and lets the user
 * change them. Each choice is one string in its own small JSON file: picking a folder tests that
 * it can be written and stores it, resetting stores an empty string, and reading treats an empty
 * or unusable value as no choice, so the default applies. Downloads, exports and screenshots share
 * the same helpers through a table of kinds, while the cache folder has its own functions with
 * their own messages. Nothing is held in memory between calls, so each lookup reads the settings
 * file again.
 */
#include "app_core/file_ops/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "runtime/log.h"
#include "text/utf8.h"
#include "platform/regular_file.h"
#include "platform/created_files.h"

namespace app_core::file_ops {
namespace {

// A settings file is a few hundred bytes; anything far larger is not ours.
constexpr std::uint64_t kMaxSettingsFileBytes = 1 << 20;

// The program's own folders are private; `mode` for one the user sees as
// theirs (see created_files.h).
runtime::Result<void> create_folder(const fs::path& path, mode_t mode = platform::kPrivateFolderMode) {
  // The second check covers a path that make_folders accepts without an error but that is not a
  // folder afterwards; callers then get ENOTDIR.
  std::error_code ec = platform::make_folders(path, mode);
  if (ec) return runtime::Err(os_error_text(ec));
  if (!is_folder(path)) return runtime::Err(os_error_text(ENOTDIR));
  return {};
}

// `create_error` is the whole prefix of the error text, ": " included.
runtime::Result<fs::path> default_under_cache(const shell::App& app, std::string_view name,
                                              std::string_view create_error) {
  // This is the application's own cache folder, not the custom one: choosing another cache folder
  // does not move the default download and export folders.
  auto cache = app.path().app_cache_dir();
  if (!cache) return runtime::Err(fmt::format("无法获取应用缓存目录: {}", cache.error()));
  fs::path dir = *cache / name;
  if (auto made = create_folder(dir); !made)
    return runtime::Err(std::string(create_error) + made.error());
  return dir;
}

// Every way of having no usable value gives the same empty result: no config path, an unreadable
// file, invalid UTF-8 or JSON, a missing key, a value that is no string, an empty string, or a
// path that no longer exists. Callers then fall back to the default instead of reporting an error.
std::optional<fs::path> read_setting(const runtime::Result<fs::path>& file, std::string_view key) {
  if (!file) return std::nullopt;
  auto text = read_whole_file(*file, kMaxSettingsFileBytes);
  if (!text || !text::utf8::is_valid(*text)) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which the is_object test below
  // turns away.
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find(std::string(key));
  if (it == json.end() || !it->is_string()) return std::nullopt;
  const auto& value = it->get_ref<const std::string&>();
  // The file is not changed when the path is missing, so a folder on a detached drive counts again
  // once it is back.
  if (value.empty() || !path_exists(value)) return std::nullopt;
  return fs::path(value);
}

// `write_error` is the whole prefix of the error text, ": " included.
runtime::Result<void> write_setting(const runtime::Result<fs::path>& file, std::string_view key,
                                    const std::optional<std::string>& path,
                                    std::string_view write_error) {
  if (!file) return runtime::Err(file.error());
  // On a first run the folder of the settings file may not exist yet.
  if (auto made = create_folder(file->parent_path()); !made)
    return runtime::Err(fmt::format("创建配置目录失败: {}", made.error()));
  // The object is built anew rather than merged with the old file, so each file carries exactly
  // one key.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // No path is stored as an empty string, which read_setting reports as unset; a reset therefore
  // rewrites the file instead of deleting it.
  object[std::string(key)] = path.value_or(std::string());
  // The replace handler substitutes U+FFFD for invalid UTF-8; the default handler would throw from
  // dump().
  const std::string text =
      object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto written = replace_file_contents(*file, text); !written)
    return runtime::Err(std::string(write_error) + written.error());
  return {};
}

// Steps shared by every folder choice: the picker, then the probe file.
// Answers the chosen folder's text.
runtime::Result<std::string> choose_writable_folder(const shell::App& app) {
  shell::DialogRequest request;
  request.kind = shell::DialogRequest::Kind::OpenFolder;
  const shell::DialogResult answer = app.show_dialog(request);
  // Cancelling is reported as an error, so callers stop before anything is saved and the previous
  // choice stays.
  if (answer.cancelled) return runtime::Err(std::string("未选择文件夹"));
  if (answer.paths.empty())
    return runtime::Err(std::string("接收选择结果失败: receiving on a closed channel"));
  const std::string chosen = answer.paths.front();
  // Writing a real file tests what permission bits alone cannot show, such as a read-only mount or
  // a full disk.
  const fs::path probe = fs::path(chosen) / kProbeFileName;
  // O_NOFOLLOW: a link planted under the probe's name is never written
  // through; O_NONBLOCK: a FIFO under that name fails instead of waiting for
  // a reader.
  const int fd = usable_path_text(chosen) ? platform::open_regular_file_for_write(probe, O_CREAT | O_TRUNC, 0644).release()
                                          : -1;
  bool written = fd >= 0;
  if (fd >= 0) {
    // All 4 bytes must be accepted and the close must succeed too, as some file systems report a
    // failed write only on close.
    written = ::write(fd, "test", 4) == 4;
    if (::close(fd) != 0) written = false;
  }
  if (!written) {
    // A probe that was opened but not fully written is removed as well, so the rejected folder
    // does not keep it.
    if (fd >= 0) ::unlink(probe.c_str());
    return runtime::Err(std::string("所选目录不可写，请选择其他目录"));
  }
  ::unlink(probe.c_str());  // a failed removal is no error
  return chosen;
}

// What distinguishes one configurable folder from another. The same file and key serve reading,
// saving and resetting, so a choice is looked up where it was stored.
struct FolderKind {
  std::string_view file;
  std::string_view key;
  DefaultFolderFn default_dir;
  // Used as a run-time format string, so the compiler does not check it: it must take exactly one
  // argument.
  std::string_view reset_line;  // "{}" = the default folder
};

constexpr FolderKind kDownloadKind{kDownloadConfigFile, kDownloadConfigKey, &default_download_dir,
                                   "已重置为默认下载目录: {}"};
constexpr FolderKind kExportKind{kExportConfigFile, kExportConfigKey, &default_export_dir,
                                 "已重置为默认导出目录: {}"};
constexpr FolderKind kScreenshotKind{kScreenshotConfigFile, kScreenshotConfigKey,
                                     &default_screenshot_dir, "已重置为默认截图目录: {}"};

// With a custom folder set, the default is neither computed nor created.
runtime::Result<fs::path> folder_in_use(const shell::App& app, const FolderKind& kind) {
  if (auto custom = read_custom_dir(app, kind.file, kind.key)) return *custom;
  return kind.default_dir(app);
}

runtime::Result<FolderInfo> show_folder(const shell::App& app, const FolderKind& kind) {
  // The default is part of the answer, so it is worked out, and created if missing, even when a
  // custom folder is in use.
  auto def = kind.default_dir(app);
  if (!def) return runtime::Err(def.error());
  const auto custom = read_custom_dir(app, kind.file, kind.key);
  return FolderInfo{path_text(custom.value_or(*def)), custom.has_value(), path_text(*def)};
}

runtime::Result<FolderInfo> reset_folder(const shell::App& app, const FolderKind& kind) {
  // The stored choice is cleared first; the default is then created and reported as both the
  // current and the default folder.
  if (auto saved = write_custom_dir(app, kind.file, kind.key, std::nullopt); !saved)
    return runtime::Err(saved.error());
  auto def = kind.default_dir(app);
  if (!def) return runtime::Err(def.error());
  const std::string text = path_text(*def);
  logging::info(kFileOpsTarget, fmt::runtime(kind.reset_line), text);
  return FolderInfo{text, false, text};
}

// Only names the folder and does not create it, unlike the defaults for downloads, exports and
// screenshots.
runtime::Result<fs::path> default_cache_folder(const shell::App& app) {
  auto cache = app.path().app_cache_dir();
  if (!cache) return runtime::Err(fmt::format("无法获取默认缓存目录: {}", cache.error()));
  return *cache;
}

}  // namespace

runtime::Result<fs::path> folder_config_path(const shell::App& app, std::string_view file) {
  auto data = app.path().app_data_dir();
  if (!data) return runtime::Err(fmt::format("无法获取应用数据目录: {}", data.error()));
  return *data / file;
}

// A failure to find the data folder is passed on inside the result and ends as no custom folder,
// not as an error.
std::optional<fs::path> read_custom_dir(const shell::App& app, std::string_view file,
                                        std::string_view key) {
  return read_setting(folder_config_path(app, file), key);
}

runtime::Result<void> write_custom_dir(const shell::App& app, std::string_view file,
                                       std::string_view key, const std::optional<std::string>& path) {
  return write_setting(folder_config_path(app, file), key, path, "保存目录配置失败: ");
}

runtime::Result<fs::path> cache_config_path(const shell::App& app) {
  return folder_config_path(app, kCacheConfigFile);
}

std::optional<fs::path> read_custom_cache_dir(const shell::App& app) {
  return read_setting(cache_config_path(app), kCacheConfigKey);
}

runtime::Result<void> write_custom_cache_dir(const shell::App& app,
                                             const std::optional<std::string>& path) {
  return write_setting(cache_config_path(app), kCacheConfigKey, path, "保存缓存配置失败: ");
}

// The folder is returned without being created; code that needs a subfolder to exist can use
// open_cache_subfolder with Missing::Make.
runtime::Result<fs::path> get_cache_dir(const shell::App& app) {
  if (auto custom = read_custom_cache_dir(app)) return *custom;
  auto cache = app.path().app_cache_dir();
  if (!cache) return runtime::Err(fmt::format("无法获取缓存目录: {}", cache.error()));
  return *cache;
}

runtime::Result<platform::OwnedFolder> open_cache_subfolder(const fs::path& root, const std::string& name,
                                                            platform::Missing missing) {
  // The root is created only on request, so a lookup with Missing::Fail does not bring the root
  // into being.
  if (missing == platform::Missing::Make)
    if (std::error_code ec = platform::make_folders(root); ec) return runtime::Err(root.string() + ": " + ec.message());
  auto base = platform::open_base_folder(root);
  if (!base) return runtime::Err(base.error());
  return platform::own_folder_or_beside(*base, name, missing);
}

// Answers with a path even when the subfolder cannot be opened, and creates nothing. The result
// can be empty, so callers must test it before joining names to it or removing anything.
fs::path own_cache_subfolder_path(const fs::path& root, const std::string& name) {
  if (auto own = open_cache_subfolder(root, name, platform::Missing::Fail)) return own->path();
  struct stat st {};
  const fs::path named = root / name;
  // With nothing at the plain name, that name is the answer. lstat looks at a link itself, so the
  // owner compared below is the link's and not its target's.
  if (::lstat(named.c_str(), &st) != 0) return named;
  // An entry owned by another user gives an empty path, so it is not taken for the program's own.
  return st.st_uid == ::geteuid() ? named : fs::path();
}

runtime::Result<fs::path> default_export_dir(const shell::App& app) {
  return default_under_cache(app, "exports", "创建默认导出目录失败: ");
}

runtime::Result<fs::path> default_download_dir(const shell::App& app) {
  return default_under_cache(app, "downloads", "创建默认下载目录失败: ");
}

// Prefers a subfolder of the user's pictures folder named after the configured product, with a
// fixed name if that is empty. Without a pictures folder it uses "screenshots" in the data folder.
// The user folder mode applies in both cases.
runtime::Result<fs::path> default_screenshot_dir(const shell::App& app) {
  fs::path dir;
  if (auto pictures = app.path().picture_dir()) {
    const std::string& product = app.config().product_name;
    dir = *pictures / (product.empty() ? std::string("Velmora") : product);
  } else {
    auto data = app.path().app_data_dir();
    if (!data) return runtime::Err(fmt::format("无法获取应用数据目录: {}", data.error()));
    dir = *data / "screenshots";
  }
  if (auto made = create_folder(dir, platform::kUserFolderMode); !made)
    return runtime::Err(fmt::format("创建默认截图目录失败: {}", made.error()));
  return dir;
}

runtime::Result<fs::path> get_export_dir(const shell::App& app) { return folder_in_use(app, kExportKind); }
runtime::Result<fs::path> get_download_dir(const shell::App& app) { return folder_in_use(app, kDownloadKind); }
runtime::Result<fs::path> get_screenshot_dir(const shell::App& app) {
  return folder_in_use(app, kScreenshotKind);
}

// Takes the file, key and default function one by one because FolderKind is private to this
// source. The choice is saved only after the write test has passed.
runtime::Result<FolderInfo> pick_custom_folder(const shell::App& app, std::string_view file,
                                               std::string_view key, DefaultFolderFn default_dir) {
  auto chosen = choose_writable_folder(app);
  if (!chosen) return runtime::Err(chosen.error());
  if (auto saved = write_custom_dir(app, file, key, *chosen); !saved)
    return runtime::Err(saved.error());
  logging::info(kFileOpsTarget, "已设置自定义目录 [{}]: {}", key, *chosen);
  auto def = default_dir(app);
  if (!def) return runtime::Err(def.error());
  return FolderInfo{*chosen, true, path_text(*def)};
}

// ---- cache folder ----

runtime::Result<FolderInfo> get_cache_folder_path(const shell::App& app) {
  auto def = default_cache_folder(app);
  if (!def) return runtime::Err(def.error());
  const auto custom = read_custom_cache_dir(app);
  return FolderInfo{path_text(custom.value_or(*def)), custom.has_value(), path_text(*def)};
}

// Follows the steps of pick_custom_folder, with the cache's own settings file, error prefix and
// log line. Only the setting changes; existing cache files are not moved here.
runtime::Result<FolderInfo> select_custom_cache_folder(const shell::App& app) {
  auto chosen = choose_writable_folder(app);
  if (!chosen) return runtime::Err(chosen.error());
  if (auto saved = write_custom_cache_dir(app, *chosen); !saved) return runtime::Err(saved.error());
  logging::info(kFileOpsTarget, "已设置自定义缓存目录: {}", *chosen);
  auto def = default_cache_folder(app);
  if (!def) return runtime::Err(def.error());
  return FolderInfo{*chosen, true, path_text(*def)};
}

// Existing files in the former custom folder stay there; only the stored path is cleared.
runtime::Result<FolderInfo> reset_cache_folder_to_default(const shell::App& app) {
  if (auto saved = write_custom_cache_dir(app, std::nullopt); !saved) return runtime::Err(saved.error());
  auto def = default_cache_folder(app);
  if (!def) return runtime::Err(def.error());
  const std::string text = path_text(*def);
  logging::info(kFileOpsTarget, "已重置为默认缓存目录: {}", text);
  return FolderInfo{text, false, text};
}

// ---- download, export and screenshot folders ----

runtime::Result<FolderInfo> get_download_folder_path(const shell::App& app) {
  return show_folder(app, kDownloadKind);
}
runtime::Result<FolderInfo> select_custom_download_folder(const shell::App& app) {
  return pick_custom_folder(app, kDownloadKind.file, kDownloadKind.key, kDownloadKind.default_dir);
}
// Does not ask the user anything; the picker is opened only by the select functions.
runtime::Result<FolderInfo> reset_download_folder_to_default(const shell::App& app) {
  return reset_folder(app, kDownloadKind);
}

runtime::Result<FolderInfo> get_export_folder_path(const shell::App& app) {
  return show_folder(app, kExportKind);
}
runtime::Result<FolderInfo> select_custom_export_folder(const shell::App& app) {
  return pick_custom_folder(app, kExportKind.file, kExportKind.key, kExportKind.default_dir);
}
runtime::Result<FolderInfo> reset_export_folder_to_default(const shell::App& app) {
  return reset_folder(app, kExportKind);
}

runtime::Result<FolderInfo> get_screenshot_folder_path(const shell::App& app) {
  return show_folder(app, kScreenshotKind);
}
runtime::Result<FolderInfo> select_custom_screenshot_folder(const shell::App& app) {
  return pick_custom_folder(app, kScreenshotKind.file, kScreenshotKind.key,
                            kScreenshotKind.default_dir);
}
// The answer names the default folder twice and marks it as not custom, so the interface can
// refresh without a second query.
runtime::Result<FolderInfo> reset_screenshot_folder_to_default(const shell::App& app) {
  return reset_folder(app, kScreenshotKind);
}

}  // namespace app_core::file_ops
