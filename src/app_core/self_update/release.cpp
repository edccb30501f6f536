/*
 * Fills the update settings from the environment and the running executable, and derives a plain
 * local file name from an artifact address.
 */
#include "app_core/self_update/release.h"

#include <unistd.h>

#include <cstdlib>

#include "app_context/endpoints.h"
#include "app_core/app_version.h"

namespace app_core::self_update {

UpdateSettings update_settings_from_environment() {
  UpdateSettings s;
  auto endpoints = app_context::Endpoints::from_environment();
  if (!endpoints.updater_endpoints.empty()) s.manifest_url = endpoints.updater_endpoints.front();
  s.public_key = endpoints.updater_pubkey;
  s.current_version = app_version();
  std::error_code ec;
  s.temp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) s.temp_dir = "/tmp";
  // If the link can't be read, folder and name stay empty; the override below then supplies only
  // the folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    s.install_dir = exe.parent_path();
    s.executable_name = exe.filename().string();
  }
  if (const char* dir = std::getenv("VELMORA_INSTALL_DIR"); dir && *dir) s.install_dir = dir;
  return s;
}

runtime::Result<std::string> artifact_file_name(std::string_view url) {
  std::string_view path = url;
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
  path = path.substr(0, path.find_first_of("?#"));
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  auto refuse = [&] { return runtime::Err("Not a plain file name: \"" + std::string(name) + "\""); };
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return refuse();
  // Unsigned, because bytes of UTF-8 names would be negative in a signed char and fail the c <
  // 0x20 test.
  for (unsigned char c : name)
    if (c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return refuse();
  return std::string(name);
}

}  // namespace app_core::self_update
