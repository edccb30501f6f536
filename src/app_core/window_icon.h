// The application's own window icon. A Linux executable carries no icon
// resource and the bundle's icon files are not installed beside it, so the
// icon is drawn: a rounded square in the brand's blue with a white sound-wave
// mark, 64 × 64 RGBA. Every window gets it unless the user picked an icon.
#pragma once

#include "shell/window.h"

namespace app_core {

inline constexpr unsigned kWindowIconSide = 64;

shell::WindowIcon bundled_window_icon();

}  // namespace app_core
