#include "app_core/command_utils_paths.h"

#include <cerrno>

#include "platform/regular_file.h"

namespace app_core::command_utils {

runtime::Result<void> require_regular_file(std::string_view path) {
  if (path.empty()) return {};
  // A folder is left to the command, which names it in its own words (and
  // never waits on one); only what can block a reader is refused here.
  const platform::RegularFile file = platform::open_regular_file(std::string(path));
  if (!file.not_regular) return {};
  return runtime::Err(std::string(platform::kNotRegularFileText) + ": " + std::string(path));
}

runtime::Result<void> require_regular_picture(std::string_view path) {
  const platform::RegularFile file = platform::open_regular_file(std::string(path));
  if (!file.not_regular && file.error != EISDIR) return {};
  return runtime::Err(std::string(platform::kNotRegularFileText) + ": " + std::string(path));
}

runtime::Result<void> require_regular_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (auto ok = require_regular_file(p); !ok) return ok;
  return {};
}

}  // namespace app_core::command_utils
