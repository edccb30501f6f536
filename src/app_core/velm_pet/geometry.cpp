/*
 * Computes places for the pet from plain numbers, without asking the window or the monitors.
 * Physical values are first divided by their scale; the placing functions then choose a work area
 * or take the one given, and clamp the top-left corner into it. Mixing physical and logical values
 * in one call would give wrong places.
 */
#include "app_core/velm_pet/geometry.h"

#include <algorithm>
#include <cmath>

namespace app_core::velm_pet {
namespace {

// `v` raised to `low` and lowered to `low + extent - size`, that bound never
// below `low`.
double clamp_along(double v, double low, double extent, double size) {
  // With extent 200 and size 300 the upper bound would fall below `low`, which std::clamp does not
  // allow; max makes both equal, so the result is `low`.
  const double high = std::max(low, low + extent - size);
  return std::clamp(v, low, high);
}

bool holds(const WorkArea& a, double x, double y) {
  // Half-open, so a point on the edge two monitors share belongs to only one of them.
  return a.x <= x && x < a.x + a.width && a.y <= y && y < a.y + a.height;
}

bool near(double a, double b) { return std::fabs(a - b) < 1; }

}  // namespace

double logical(double physical, double scale) {
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  return physical / scale;
}

WorkArea logical_work_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                           double scale) {
  return WorkArea{logical(x, scale), logical(y, scale), logical(width, scale), logical(height, scale)};
}

BottomRight bottom_right_of(const PetRect& r) { return BottomRight{r.x + r.width, r.y + r.height}; }

bool same_place(const PetRect& a, const PetRect& b) { return near(a.x, b.x) && near(a.y, b.y); }
bool same_size(const PetRect& a, const PetRect& b) { return near(a.width, b.width) && near(a.height, b.height); }

// The result points into `work_areas`, so it must not outlive that list.
const WorkArea* work_area_showing(PetPosition at, std::span<const WorkArea> work_areas) {
  const double cx = at.x + kPetWindowWidth / 2;
  const double cy = at.y + kPetWindowHeight / 2;
  for (const WorkArea& a : work_areas)
    if (holds(a, cx, cy)) return &a;
  return nullptr;
}

PetPosition pet_default_position(std::optional<PetPosition> saved, std::span<const WorkArea> work_areas,
                                 std::optional<WorkArea> primary) {
  if (saved) {
    if (const WorkArea* a = work_area_showing(*saved, work_areas))
      return PetPosition{clamp_along(saved->x, a->x, a->width, kPetWindowWidth),
                         clamp_along(saved->y, a->y, a->height, kPetWindowHeight)};
  }
  const WorkArea a = primary ? *primary : !work_areas.empty() ? work_areas.front() : kFallbackWorkArea;
  // The fallback area gives (1312, 736).
  return PetPosition{std::max(a.x, a.x + a.width - kPetWindowWidth - kPetDefaultMargin),
                     std::max(a.y, a.y + a.height - kPetWindowHeight - kPetDefaultMargin)};
}

PetPosition anchored_top_left(BottomRight anchor, double width, double height, const std::optional<WorkArea>& area) {
  // An anchor at (200, 200) with size 300 × 340 gives (-100, -140), clamped to (0, 0) in an area
  // at the origin. The corner is then (300, 340), so collapsing from there does not return to the
  // first place.
  PetPosition p{anchor.right - width, anchor.bottom - height};
  if (area) {
    p.x = clamp_along(p.x, area->x, area->width, width);
    p.y = clamp_along(p.y, area->y, area->height, height);
  }
  return p;
}

}  // namespace app_core::velm_pet
