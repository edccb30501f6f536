/*
 * Derives each address from service_origin, so a changed service setting moves them all together.
 */
#include "app_core/cli_mode/addresses.h"

#include "app_core/cli_mode/records.h"
#include "app_core/endpoints.h"

namespace app_core::cli_mode {

std::string service_origin() {
  std::string api = service_api_base(endpoints::service_base_url());
  return api.substr(0, api.size() - 4);  // without "/api"
}

std::string integration_page_url() { return service_origin() + "/user/integration"; }
std::string openapi_url() { return service_origin() + "/api/openapi.json"; }
std::string shop_page_url() { return service_origin() + "/shop?onDemand=true"; }
std::string mcp_endpoint_url() { return service_origin() + "/api/mcp"; }
std::string skill_add_command() { return std::string("npx skills add ") + kSkillRepository; }

}  // namespace app_core::cli_mode
