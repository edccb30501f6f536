/*
 * Picks the origin to echo by exact, case-sensitive comparison with the default page origin and
 * the trusted list.
 */
#include "app_core/media_server/cors.h"

#include <algorithm>

#include "app_core/video_proxy.h"

namespace app_core::media_server {

std::optional<std::string> allowed_origin(std::optional<std::string_view> origin,
                                          const std::vector<std::string>& trusted) {
  // Absent and unprintable origins leave here, so the comparisons below see printable text only.
  if (!origin || !is_printable_header_value(*origin)) return std::string(kDefaultPageOrigin);
  if (*origin == kDefaultPageOrigin || std::find(trusted.begin(), trusted.end(), *origin) != trusted.end())
    return std::string(*origin);
  return std::nullopt;
}

}  // namespace app_core::media_server
