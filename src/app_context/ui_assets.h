// The interface files linked into this executable (target app_context_ui):
// the export named by VELMORA_UI_EXPORT_DIR at build time, by default the
// placeholder page. Only stores the image's address and size.
#pragma once

#include "app_context/embedded_assets.h"

namespace app_context {

EmbeddedAssets embedded_web_assets();

}  // namespace app_context
