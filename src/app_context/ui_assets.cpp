#include "app_context/ui_assets.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
extern const unsigned char velmora_ui_assets[];
extern const unsigned char velmora_ui_assets_end[];
}

namespace app_context {

EmbeddedAssets embedded_web_assets() {
  auto assets = EmbeddedAssets::from_image(
      velmora_ui_assets, static_cast<std::size_t>(velmora_ui_assets_end - velmora_ui_assets));
  if (!assets) {
    // The image is produced by the build; a broken one is a build fault.
    std::fprintf(stderr, "embedded interface files: %s\n", assets.error().c_str());
    std::abort();
  }
  return std::move(*assets);
}

}  // namespace app_context
