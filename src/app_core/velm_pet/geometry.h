// Where the pet sits: the default corner, a saved position checked against
// the monitors' work areas, and resizing around the bottom-right corner.
// Pure functions of logical pixels (physical pixels divided by the scale
// factor of the monitor or window concerned).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "app_core/velm_pet/records.h"
#include "shell/window.h"

namespace app_core::velm_pet {

// The pet's two sizes; the window always opens collapsed.
inline constexpr double kPetExpandedWidth = 300;
inline constexpr double kPetExpandedHeight = 340;
// Room between the default pet and the right and bottom edges.
inline constexpr double kPetDefaultMargin = 16;

// A monitor's work area (the desktop less its docked bars), logical pixels.
using WorkArea = shell::LogicalRect;

// Used when neither the primary monitor nor any monitor is known.
inline constexpr WorkArea kFallbackWorkArea{0, 0, 1440, 900};

// A physical rectangle divided by its scale factor. A scale factor that is
// not a positive finite number counts as 1, so a broken report can never
// turn into infinite or NaN positions.
WorkArea logical_work_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                           double scale);
double logical(double physical, double scale);

// A window's place and size, logical.
struct PetRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// The window's bottom-right corner, logical: the anchor of every resize.
struct BottomRight {
  double right = 0;
  double bottom = 0;
};
BottomRight bottom_right_of(const PetRect& r);

// Whether two rectangles have the same top-left corner, or the same size,
// to within a logical pixel.
bool same_place(const PetRect& a, const PetRect& b);
bool same_size(const PetRect& a, const PetRect& b);

// The first work area, in list order, that holds the centre of the
// collapsed pet at `at` (right and bottom edges excluded), if any.
const WorkArea* work_area_showing(PetPosition at, std::span<const WorkArea> work_areas);

// Where a new pet window goes. A saved position stays (moved just enough to
// lie inside) on the first work area, in list order, that holds the
// collapsed pet's centre (right and bottom edges excluded). Otherwise, and
// without a saved position, 16 pixels inside the bottom-right corner of the
// primary work area, else the first listed one, else the fallback.
PetPosition pet_default_position(std::optional<PetPosition> saved, std::span<const WorkArea> work_areas,
                                 std::optional<WorkArea> primary);

// The top-left of a `width` × `height` window whose bottom-right corner is
// `anchor`, clamped into `area` when one is given (a window larger than the
// area sits at its left or top edge).
PetPosition anchored_top_left(BottomRight anchor, double width, double height, const std::optional<WorkArea>& area);

}  // namespace app_core::velm_pet
