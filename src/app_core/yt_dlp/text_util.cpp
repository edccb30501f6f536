/*
 * Formats optional values and time limits for log lines and forwards UUID requests to the platform
 * layer, keeping no state.
 */
#include "app_core/yt_dlp/text_util.h"

#include <fmt/format.h>

#include "platform/random_id.h"
#include "text/utf8.h"
#include "runtime/log.h"

namespace app_core::yt_dlp {

std::string random_uuid() { return platform::random_uuid(); }

std::string option_text(const std::optional<std::string>& value) {
  return value ? "Some(" + logging::quoted(*value) + ")" : "None";
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Zero is kept out here and prints as "0s"; 90000 ms is no whole minute and gives "90s".
  if (ms > 0 && ms % 60000 == 0) return fmt::format("{}m", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace app_core::yt_dlp
