// Where the pet goes: the default corner, saved positions against the
// monitors, scaled work areas, and resizing around the bottom-right corner.
#include "app_core/velm_pet/geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace app_core::velm_pet;
using Areas = std::vector<WorkArea>;

// Fields are x, y, width and height, so the right edge is 1920 and the bottom edge 1040.
constexpr WorkArea kHd{0, 0, 1920, 1040};

// The first three values are the inputs in call order. An empty saved means no stored position,
// and an empty primary means the system named none.
struct DefaultCase {
  const char* name;
  std::optional<PetPosition> saved;
  Areas areas;
  std::optional<WorkArea> primary;
  PetPosition expected;
};

// The default corner leaves 16 units around a pet of 112 by 148: 1920 - 112 - 16 = 1792 and 1040 -
// 148 - 16 = 876. A saved position is only clamped, without that margin, so x 1850 becomes 1920 -
// 112 = 1808.
TEST(PetGeometry, DefaultPositionAndSavedPositions) {
  // A saved position belongs to the area that holds the pet's centre, right edge excluded: 1864 +
  // 56 = 1920 falls to the second monitor, and x moves to 1920. If no area holds the centre, the
  // default is used. In an area too small for the pet, the top-left edge wins: 50 + 100 - 128 = 22
  // is raised to 50.
  const DefaultCase cases[] = {
      {"first launch on a 1920x1040 primary", std::nullopt, {kHd}, kHd, {1792, 876}},
      {"nothing known at all", std::nullopt, {}, std::nullopt, {1312, 736}},
      {"no primary: the first listed", std::nullopt, {{1920, 0, 1280, 1024}, kHd}, std::nullopt, {3072, 860}},
      {"saved inside stays", PetPosition{100, 200}, {kHd}, kHd, {100, 200}},
      {"saved half off the edge is pulled in", PetPosition{1850, 950}, {kHd}, kHd, {1808, 892}},
      {"centre on a right edge belongs to the next monitor", PetPosition{1864, 100},
       {kHd, {1920, 0, 1920, 1080}}, kHd, {1920, 100}},
      {"saved on the second monitor stays there", PetPosition{2500, 500},
       {kHd, {1920, 0, 2560, 1400}}, kHd, {2500, 500}},
      {"saved on a monitor that is gone", PetPosition{3000, 200}, {kHd}, kHd, {1792, 876}},
      {"saved but no monitor listed", PetPosition{10, 10}, {}, kHd, {1792, 876}},
      {"zero-sized work area holds nothing", PetPosition{0, 0}, {{0, 0, 0, 0}}, WorkArea{0, 0, 0, 0}, {0, 0}},
      {"work area smaller than the pet", std::nullopt, {}, WorkArea{50, 60, 100, 100}, {50, 60}},
      {"monitor left of and above the primary", std::nullopt, {}, WorkArea{-1920, -200, 1920, 1080}, {-128, 716}},
      {"saved on a monitor at negative coordinates", PetPosition{-1000, -100},
       {kHd, {-1920, -200, 1920, 1080}}, kHd, {-1000, -100}},
  };
  for (const auto& c : cases) {
    const PetPosition got = pet_default_position(c.saved, c.areas, c.primary);
    EXPECT_DOUBLE_EQ(got.x, c.expected.x) << c.name;
    EXPECT_DOUBLE_EQ(got.y, c.expected.y) << c.name;
  }
}

// Origin and size are both divided by the scale, and the pet is then placed in logical units with
// its margin unscaled. At 1.5, x -2880 becomes -1920 and 2880 by 1560 becomes 1920 by 1040, which
// puts the pet at -1920 + 1920 - 128 = -128.
TEST(PetGeometry, ScaledWorkAreas) {
  const struct {
    double scale;
    // Only x and y are read; the size is passed as constants in the call.
    WorkArea physical_origin;  // x, y of the physical rectangle; 2880 x 1560 in size
    WorkArea logical;
    PetPosition pet;
  } cases[] = {
      {1.0, {0, 0}, {0, 0, 2880, 1560}, {2752, 1396}},
      {1.25, {0, 0}, {0, 0, 2304, 1248}, {2176, 1084}},
      {1.5, {-2880, 0}, {-1920, 0, 1920, 1040}, {-128, 876}},
      {2.0, {0, -300}, {0, -150, 1440, 780}, {1312, 466}},
      {0.0, {0, 0}, {0, 0, 2880, 1560}, {2752, 1396}},  // a broken report counts as 1
  };
  for (const auto& c : cases) {
    const WorkArea got = logical_work_area(static_cast<std::int32_t>(c.physical_origin.x),
                                           static_cast<std::int32_t>(c.physical_origin.y), 2880, 1560, c.scale);
    EXPECT_EQ(got, c.logical) << c.scale;
    // With nothing saved and no areas listed, the converted rectangle as primary is the only input
    // that decides.
    const PetPosition pet = pet_default_position(std::nullopt, {}, got);
    EXPECT_DOUBLE_EQ(pet.x, c.pet.x) << c.scale;
    EXPECT_DOUBLE_EQ(pet.y, c.pet.y) << c.scale;
  }
}

// The top-left is the anchor minus the new size, then clamped. Expanded is 300 by 340, so (1000,
// 800) gives (700, 460).
TEST(PetGeometry, ResizeKeepsTheBottomRightCornerInsideTheWorkArea) {
  const struct {
    const char* name;
    // After clamping, the corner has moved: an expanded pet pushed to (0, 0) ends at (300, 340),
    // and collapsing from there gives (188, 192), not its old place.
    BottomRight anchor;
    double width, height;
    // Empty turns clamping off, so 112 - 300 = -188 is kept. In an area narrower than the pet, the
    // left edge wins and x is 0.
    std::optional<WorkArea> area;
    PetPosition expected;
  } cases[] = {
      {"expand on a large area", {1000, 800}, kPetExpandedWidth, kPetExpandedHeight, kHd, {700, 460}},
      {"collapse again", {1000, 800}, kPetWindowWidth, kPetWindowHeight, kHd, {888, 652}},
      {"expand in the top-left corner is clamped", {112, 148}, kPetExpandedWidth, kPetExpandedHeight, kHd, {0, 0}},
      {"collapse keeps the moved corner", {300, 340}, kPetWindowWidth, kPetWindowHeight, kHd, {188, 192}},
      {"area narrower than the expanded pet", {240, 800}, kPetExpandedWidth, kPetExpandedHeight,
       WorkArea{0, 0, 250, 1040}, {0, 460}},
      {"no current monitor: no clamping", {112, 148}, kPetExpandedWidth, kPetExpandedHeight, std::nullopt,
       {-188, -192}},
      {"expand past the bottom-right of a second monitor", {3900, 1100}, kPetExpandedWidth, kPetExpandedHeight,
       WorkArea{1920, 0, 1920, 1080}, {3540, 740}},
  };
  for (const auto& c : cases) {
    const PetPosition got = anchored_top_left(c.anchor, c.width, c.height, c.area);
    EXPECT_DOUBLE_EQ(got.x, c.expected.x) << c.name;
    EXPECT_DOUBLE_EQ(got.y, c.expected.y) << c.name;
  }
}

}  // namespace
