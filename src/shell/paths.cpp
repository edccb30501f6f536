#include "shell/paths.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

namespace {

// TODO(lead): replace with the platform layer's known-folder helper
// (src/platform/folders.h) once it exists; this is the same XDG rule.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

fs::path xdg_base(const char* variable, const fs::path& home, const char* fallback) {
  std::string value = env(variable);
  // The XDG rule: only absolute values count.
  if (!value.empty() && value.front() == '/') return value;
  return home.empty() ? fs::path() : home / fallback;
}

// A folder from user-dirs.dirs (XDG_PICTURES_DIR="$HOME/Pictures"), or
// ~/<fallback> when the file has no usable entry.
fs::path xdg_user_dir(const fs::path& config_home, const fs::path& home, const std::string& key,
                      const char* fallback) {
  if (home.empty()) return {};
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      if (rest.empty()) break;  // "$HOME/" means "unset": use the fallback
      return home / rest;
    }
    if (!value.empty() && value.front() == '/') return value;
    break;
  }
  return home / fallback;
}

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
  Paths p;
  p.home = env("HOME");
  fs::path data_home = xdg_base("XDG_DATA_HOME", p.home, ".local/share");
  fs::path config_home = xdg_base("XDG_CONFIG_HOME", p.home, ".config");
  fs::path cache_home = xdg_base("XDG_CACHE_HOME", p.home, ".cache");
  if (!data_home.empty()) p.app_data = data_home / identifier;
  if (!config_home.empty()) p.app_config = config_home / identifier;
  if (!cache_home.empty()) p.app_cache = cache_home / identifier;
  if (!p.app_data.empty()) p.app_log = p.app_data / "logs";
  p.pictures = xdg_user_dir(config_home, p.home, "XDG_PICTURES_DIR", "Pictures");
  p.documents = xdg_user_dir(config_home, p.home, "XDG_DOCUMENTS_DIR", "Documents");
  p.downloads = xdg_user_dir(config_home, p.home, "XDG_DOWNLOAD_DIR", "Downloads");
  p.desktop = xdg_user_dir(config_home, p.home, "XDG_DESKTOP_DIR", "Desktop");
  p.videos = xdg_user_dir(config_home, p.home, "XDG_VIDEOS_DIR", "Videos");
  p.resources = executable_dir();
  std::string tmp = env("TMPDIR");
  p.temp = tmp.empty() ? fs::path("/tmp") : fs::path(tmp);
  return p;
}

Paths Paths::under(const fs::path& root) {
  Paths p;
  p.app_data = root / "data";
  p.app_config = root / "config";
  p.app_cache = root / "cache";
  p.app_log = root / "data" / "logs";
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
