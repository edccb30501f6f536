#include "app_core/app_icon/app_icon.h"
#include "app_core/image_file/icon_image.h"
#include "runtime/log.h"

namespace app_core::app_icon {

namespace {

constexpr std::string_view kTarget = "app_core::app_icon";

}  // namespace

runtime::Result<void> set_icon_on_all_windows(const shell::App& app,
                                              std::optional<std::span<const std::uint8_t>> bytes) {
  std::optional<shell::WindowIcon> icon;
  if (bytes) {
    auto decoded = image_file::decode_icon_rgba(*bytes);
    // A picture larger than a window icon may be is scaled down to fit.
    if (decoded) decoded = image_file::fit_rgba(std::move(*decoded), shell::kMaxWindowIconSide);
    if (!decoded) return runtime::Err("failed to decode app icon image: " + decoded.error());
    icon = shell::WindowIcon{decoded->width, decoded->height, std::move(decoded->pixels)};
  }
  // Windows opened from now on show the same icon as the open ones (the
  // custom one, or the default again).
  if (auto r = app.set_window_icon(icon); !r)
    logging::warn(kTarget, "[AppIcon] failed to set the icon of new windows: {}", r.error());
  if (!icon) {
    icon = app.default_window_icon();
    if (!icon) return {};
  }
  for (const auto& label : app.window_labels()) {
    auto window = app.window(label);
    if (!window) continue;  // closed meanwhile
    if (auto r = window->set_window_icon(*icon); !r)
      logging::warn(kTarget, "[AppIcon] failed to set icon for window {}: {}", label, r.error());
  }
  return {};
}

}  // namespace app_core::app_icon
