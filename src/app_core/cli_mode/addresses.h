// The outside addresses the command line names or calls, all derived from
// the one service setting (`VELM_API_URL`, see endpoints.h) so a test or a
// deployment that moves the service moves every address with it.
#pragma once

#include <string>

namespace app_core::cli_mode {

// The service's web origin: the service setting without trailing "/" and
// "/api" endings ("https://velmora.app").
std::string service_origin();
// "<origin>/user/integration": where users create API tokens.
std::string integration_page_url();
// "<origin>/api/openapi.json": the procedures' schemas.
std::string openapi_url();
// "<origin>/shop?onDemand=true": the on-demand shop page.
std::string shop_page_url();
// "<origin>/api/mcp": the hosted MCP endpoint.
std::string mcp_endpoint_url();

// The public repository of the full agent skill, and the package-runner
// command that adds it (printed for the user to run; never run by us).
inline constexpr const char* kSkillRepository = "velmora-app/velm-skill";
std::string skill_add_command();

}  // namespace app_core::cli_mode
