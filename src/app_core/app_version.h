// The product version, recorded once at start.
#pragma once

#include <string>

namespace app_core {

// Sets the version the first time; later calls are ignored.
void set_app_version(std::string version);
// The recorded version, or "0.1.0" when nothing was recorded.
std::string app_version();

}  // namespace app_core

namespace app_core {

// The application identifier ("co.velmora.desktop", or a brand's own),
// recorded once at start so both faces find the same folders. Later calls
// are ignored; "co.velmora.desktop" when nothing was recorded.
void set_app_identifier(std::string identifier);
std::string app_identifier();

}  // namespace app_core
