#include <algorithm>
#include <string>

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
  const bool custom = icon.has_value();
  if (!custom) icon = app.default_window_icon();
  // Each window says whether the display took the icon. One that refuses
  // is logged and the others still get it; when every window refuses, the
  // picture cannot be shown here: the command fails with the reason, and
  // the windows (new ones too) keep the icon they had.
  std::size_t took = 0, refused = 0;
  std::string why;
  auto put = [&](const std::string& label, const shell::WindowIcon& on) {
    auto window = app.window(label);
    if (!window) return;  // closed meanwhile
    if (auto r = window->set_window_icon(on); !r) {
      if (!app.window(label)) return;  // closed while it was asked
      logging::warn(kTarget, "[AppIcon] failed to set icon for window {}: {}", label, r.error());
      ++refused;
      if (why.empty()) why = r.error();
    } else {
      ++took;
    }
  };
  const auto open = app.window_labels();
  if (icon)
    for (const auto& label : open) put(label, *icon);
  if (refused > 0 && took == 0) return runtime::Err(std::string(kIconNotShown) + why);
  // Windows opened from now on show the same icon as the open ones (the
  // custom one, or the default again); it moves there last, so the picture
  // is copied once a window and not once more.
  if (auto r = app.set_window_icon(custom ? std::move(icon) : std::nullopt); !r)
    logging::warn(kTarget, "[AppIcon] failed to set the icon of new windows: {}", r.error());
  // A window opened while the loop ran took the icon of before.
  for (const auto& label : app.window_labels()) {
    if (std::find(open.begin(), open.end(), label) != open.end()) continue;
    if (auto now = app.window_icon()) put(label, *now);
  }
  return {};
}

}  // namespace app_core::app_icon
