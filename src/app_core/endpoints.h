// Internet addresses the system talks to. Each has the system's default and an
// environment override, so tests point them at stand-in servers on 127.0.0.1.
#pragma once

#include <string>

namespace app_core::endpoints {

// Base address of the maker's service ("VELM_API_URL"), without a trailing "/".
std::string service_base_url();

}  // namespace app_core::endpoints
