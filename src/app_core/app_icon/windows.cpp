#include "app_core/app_icon/app_icon.h"
#include "app_core/image_file/icon_image.h"
#include "runtime/log.h"

namespace app_core::app_icon {

namespace {

constexpr std::string_view kTarget = "app_core::app_icon";

// The application's default window icon; none when it has none.
std::optional<image_file::RgbaImage> default_window_icon(const shell::App&) { return std::nullopt; }

runtime::Result<void> give_window_icon(const shell::Window& window, const image_file::RgbaImage& icon) {
  return window.set_icon(icon.pixels);
}

}  // namespace

runtime::Result<void> set_icon_on_all_windows(const shell::App& app,
                                              std::optional<std::span<const std::uint8_t>> bytes) {
  std::optional<image_file::RgbaImage> icon;
  if (bytes) {
    auto decoded = image_file::decode_icon_rgba(*bytes);
    if (!decoded) return runtime::Err("failed to decode app icon image: " + decoded.error());
    icon = std::move(*decoded);
  } else {
    icon = default_window_icon(app);
    if (!icon) return {};
  }
  for (const auto& label : app.window_labels()) {
    auto window = app.window(label);
    if (!window) continue;  // closed meanwhile
    if (auto r = give_window_icon(*window, *icon); !r)
      logging::warn(kTarget, "[AppIcon] failed to set icon for window {}: {}", label, r.error());
  }
  return {};
}

}  // namespace app_core::app_icon
