/*
 * Fills a set of folder paths once, from the environment or from a given root, and later hands
 * them out with an error for those that stayed empty. While filling, a failed lookup becomes an
 * empty path; on reading, `need` turns that empty path back into an error, so a missing folder
 * matters only to the code that asks for it. The getters read the stored copy and do not look at
 * the environment again.
 */
#include "shell/paths.h"

#include "platform/folders.h"

#include <cstdlib>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

namespace {

// Unset and empty variables both give "", so one `empty()` test covers them.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The folder, or an empty path when it cannot be resolved.
fs::path or_empty(runtime::Result<fs::path> r) { return r ? *r : fs::path(); }

// Linux keeps this link to the running program, so neither the working folder nor argv[0] affects
// the answer.
fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

runtime::Result<fs::path> need(const fs::path& path, const char* name) {
  if (path.empty()) return runtime::Err(std::string("unknown path: ") + name);
  return path;
}

}  // namespace

Paths Paths::from_environment(const std::string& identifier) {
  using platform::UserDir;
  Paths p;
  p.home = or_empty(platform::home_dir());
  p.app_data = or_empty(platform::app_data_dir(identifier));
  p.app_config = or_empty(platform::app_config_dir(identifier));
  p.app_cache = or_empty(platform::app_cache_dir(identifier));
  p.app_log = or_empty(platform::app_log_dir(identifier));
  p.pictures = or_empty(platform::user_dir(UserDir::Pictures));
  p.documents = or_empty(platform::user_dir(UserDir::Documents));
  p.downloads = or_empty(platform::user_dir(UserDir::Downloads));
  p.desktop = or_empty(platform::user_dir(UserDir::Desktop));
  p.videos = or_empty(platform::user_dir(UserDir::Videos));
  p.resources = executable_dir();
  std::string tmp = env("TMPDIR");
  // An unset or empty TMPDIR gives /tmp, so this field is never left empty.
  p.temp = tmp.empty() ? fs::path("/tmp") : fs::path(tmp);
  return p;
}

// Joins names only and creates nothing on disk. With root /t, logs go to /t/data/logs, inside the
// data folder.
Paths Paths::under(const fs::path& root) {
  Paths p;
  p.app_data = root / "data";
  p.app_config = root / "config";
  p.app_cache = root / "cache";
  p.app_log = root / "data" / "logs";
  // Set before the user folders below, which are built from it.
  p.home = root / "home";
  p.pictures = p.home / "Pictures";
  p.documents = p.home / "Documents";
  p.downloads = p.home / "Downloads";
  p.desktop = p.home / "Desktop";
  p.videos = p.home / "Videos";
  p.resources = root / "resources";
  p.temp = root / "tmp";
  return p;
}

runtime::Result<fs::path> PathResolver::app_data_dir() const { return need(paths_.app_data, "app data"); }
runtime::Result<fs::path> PathResolver::app_config_dir() const { return need(paths_.app_config, "app config"); }
runtime::Result<fs::path> PathResolver::app_cache_dir() const { return need(paths_.app_cache, "app cache"); }
runtime::Result<fs::path> PathResolver::app_log_dir() const { return need(paths_.app_log, "app log"); }
runtime::Result<fs::path> PathResolver::home_dir() const { return need(paths_.home, "home"); }
runtime::Result<fs::path> PathResolver::picture_dir() const { return need(paths_.pictures, "pictures"); }
runtime::Result<fs::path> PathResolver::document_dir() const { return need(paths_.documents, "documents"); }
runtime::Result<fs::path> PathResolver::download_dir() const { return need(paths_.downloads, "downloads"); }
runtime::Result<fs::path> PathResolver::desktop_dir() const { return need(paths_.desktop, "desktop"); }
runtime::Result<fs::path> PathResolver::video_dir() const { return need(paths_.videos, "videos"); }
runtime::Result<fs::path> PathResolver::resource_dir() const { return need(paths_.resources, "resources"); }
runtime::Result<fs::path> PathResolver::temp_dir() const { return need(paths_.temp, "temp"); }

}  // namespace shell
