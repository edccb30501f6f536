#include "app_core/cli_bridge/bridge_file.h"

#include <system_error>

namespace app_core::cli_bridge {

std::filesystem::path bridge_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kBridgeFileName;
}

void remove_bridge_file(const std::filesystem::path& app_data_dir) {
  std::error_code ignored;
  std::filesystem::remove(bridge_file_path(app_data_dir), ignored);
}

}  // namespace app_core::cli_bridge
