#include "app_core/endpoints.h"

#include <cstdlib>

namespace app_core::endpoints {

std::string service_base_url() {
  std::string url = "https://velmora.app";
  if (const char* env = std::getenv("VELM_API_URL"); env && *env) url = env;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace app_core::endpoints
