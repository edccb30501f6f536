#include "app_core/window_icon.h"

#include <algorithm>
#include <cmath>

namespace app_core {

namespace {

// Coverage (0..1) of the pixel centred at (px, py) by a rounded square of
// side `side` with corner radius `r`, anti-aliased over one pixel.
double rounded_square_coverage(double px, double py, double side, double r) {
  const double cx = std::clamp(px, r, side - r);
  const double cy = std::clamp(py, r, side - r);
  const double d = std::hypot(px - cx, py - cy);  // 0 inside the straight edges' band
  return std::clamp(r - d + 0.5, 0.0, 1.0);
}

}  // namespace

shell::WindowIcon bundled_window_icon() {
  constexpr unsigned side = kWindowIconSide;
  shell::WindowIcon icon{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4, 0)};
  // Five bars of a sound wave, centred, as (height in pixels).
  constexpr double bars[] = {14, 28, 40, 28, 14};
  constexpr double bar_width = 6, gap = 4;
  const double wave_width = 5 * bar_width + 4 * gap;
  const double wave_left = (side - wave_width) / 2;
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double cover = rounded_square_coverage(px, py, side, 14);
      if (cover <= 0) continue;
      // A soft vertical gradient of the blue.
      double r = 0x2B, g = 0x57 + 24.0 * (1 - py / side), b = 0x9A + 60.0 * (1 - py / side);
      const double offset = px - wave_left;
      if (offset >= 0 && offset < wave_width) {
        const int bar = static_cast<int>(offset / (bar_width + gap));
        const double within = offset - bar * (bar_width + gap);
        const double half = bars[bar] / 2;
        if (within < bar_width && std::abs(py - side / 2.0) <= half) r = g = b = 255;
      }
      auto* p = &icon.rgba[(std::size_t{y} * side + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(r));
      p[1] = static_cast<std::uint8_t>(std::lround(std::min(g, 255.0)));
      p[2] = static_cast<std::uint8_t>(std::lround(std::min(b, 255.0)));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * cover));
    }
  }
  return icon;
}

}  // namespace app_core
