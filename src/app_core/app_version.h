// The product version, recorded once at start.
#pragma once

#include <string>

namespace app_core {

// Sets the version the first time; later calls are ignored.
void set_app_version(std::string version);
// The recorded version, or "0.1.0" when nothing was recorded.
std::string app_version();

}  // namespace app_core
