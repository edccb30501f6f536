#include "app_core/cli_mode/paths.h"

#include "app_core/app_version.h"
#include "app_core/cli_bridge/bridge_file.h"
#include "platform/folders.h"
#include "shell/store.h"

namespace app_core::cli_mode {

std::optional<std::filesystem::path> desktop_settings_path() {
  auto dir = platform::app_data_dir(app_identifier());
  if (!dir) return std::nullopt;
  return *dir / shell::kDefaultStoreFile;
}

std::optional<std::filesystem::path> cli_bridge_file_path() {
  auto dir = platform::app_data_dir(app_identifier());
  if (!dir) return std::nullopt;
  return cli_bridge::bridge_file_path(*dir);
}

std::optional<std::filesystem::path> cli_manifest_cache_path() {
  auto dir = platform::cache_home();
  if (!dir) return std::nullopt;
  return *dir / "velmora" / "cli-manifest.json";
}

std::optional<std::filesystem::path> cli_extraction_dir(std::string_view name) {
  auto dir = platform::app_cache_dir(app_identifier());
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

std::filesystem::path cli_temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace app_core::cli_mode
