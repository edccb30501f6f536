/*
 * Measures how much two picture files differ, and passes text comparison on to
 * subtitle_text_similarity. frame_difference loads both files as grey planes, counts changed
 * pixels per grid cell, then slides a window of up to 2 x 2 cells over the counts and keeps the
 * largest share. Counting into cells first means each pixel is compared once although the tiles
 * overlap.
 */
#include "app_core/ocr/compare.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "app_core/image_file/image_file.h"
#include "app_core/ocr/records.h"

namespace app_core::ocr {
namespace {

// One byte per pixel, rows joined without padding: pixel (x, y) sits at y * width + x, which
// frame_difference relies on for its offsets.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

std::optional<Grey> load_grey(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; a path that is missing or cannot be examined simply
  // counts as not regular.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto decoded = image_file::read_color(path);
  if (!decoded) return std::nullopt;
  const image_file::Picture& image = *decoded;
  if (image.empty()) return std::nullopt;
  Grey g{image.width, image.height, {}};
  g.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    const auto* row = image.row(y);
    for (int x = 0; x < image.width; ++x) {
      // The weights show the byte order of a row: blue, green, red. They add up to 1, so white
      // (255, 255, 255) stays 255.
      const double v = 0.0722 * row[3 * x] + 0.7152 * row[3 * x + 1] + 0.2126 * row[3 * x + 2];
      g.pixels[static_cast<std::size_t>(y) * image.width + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return g;
}

}  // namespace

double sum_abs_diff(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, double start) {
  // For {10, 20, 30} and {13, 18} with start 1 the result is 1 + 3 + 2 = 6; the 30 has no partner
  // and is left out.
  const std::size_t n = std::min(a.size(), b.size());
  double total = start;
  for (std::size_t i = 0; i < n; ++i)
    total += std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
  return total;
}

double frame_difference(const std::string& path_a, const std::string& path_b,
                        const std::optional<OcrRegion>& region) {
  const auto a = load_grey(path_a);
  if (!a) return 1.0;
  const auto b = load_grey(path_b);
  if (!b) return 1.0;
  if (a->width != b->width || a->height != b->height) return 1.0;
  if (a->width <= 0 || a->height <= 0) return 1.0;
  PixelRect area{0, 0, static_cast<std::uint32_t>(a->width), static_cast<std::uint32_t>(a->height)};
  // The loops below index both planes through this rectangle without further checks, so it must
  // lie within the frame.
  if (region) area = ocr_region_crop(*region, area.width, area.height);

  // Cells half a tile on a side, spread evenly over the area; a tile is
  // 2 x 2 cells (fewer where the area holds only one cell across).
  const std::uint32_t tile = std::max<std::uint32_t>(8, static_cast<std::uint32_t>(a->height) / 16);
  // The tile size follows the frame's height, not the region's, and its minimum of 8 keeps `half`
  // at 4 or more, so the divisions below are never by zero.
  const std::uint32_t half = tile / 2;
  // Adding half / 2 rounds to the nearest count. A 1920 x 1080 frame has tile 67 and half 33,
  // giving 58 columns and 33 rows.
  const std::uint32_t cols = std::max<std::uint32_t>(1, (area.width + half / 2) / half);
  const std::uint32_t rows = std::max<std::uint32_t>(1, (area.height + half / 2) / half);
  std::vector<std::uint32_t> changed(static_cast<std::size_t>(cols) * rows, 0), total(changed.size(), 0);
  // Worked out once for use in each row. The scaling leaves no remainder strip: 10 pixels over 3
  // columns give cells of 4, 3 and 3. The 64-bit product cannot overflow.
  std::vector<std::uint32_t> col_of(area.width);
  for (std::uint32_t x = 0; x < area.width; ++x)
    col_of[x] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * cols / area.width);
  for (std::uint32_t y = 0; y < area.height; ++y) {
    const std::uint32_t row = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * rows / area.height);
    const std::size_t offset = static_cast<std::size_t>(area.y + y) * a->width + area.x;
    const std::uint8_t* pa = a->pixels.data() + offset;
    const std::uint8_t* pb = b->pixels.data() + offset;
    std::uint32_t* cell_changed = changed.data() + static_cast<std::size_t>(row) * cols;
    std::uint32_t* cell_total = total.data() + static_cast<std::size_t>(row) * cols;
    for (std::uint32_t x = 0; x < area.width; ++x) {
      const int d = static_cast<int>(pa[x]) - static_cast<int>(pb[x]);
      // The step itself does not count: a difference of 32 is unchanged, 33 is changed, in either
      // direction.
      cell_changed[col_of[x]] += (d > kChangedGreyStep || d < -kChangedGreyStep) ? 1 : 0;
      ++cell_total[col_of[x]];
    }
  }
  // With a single column or row the window shrinks to 1, so the loops below still run once in that
  // direction.
  const std::uint32_t span_x = std::min<std::uint32_t>(2, cols), span_y = std::min<std::uint32_t>(2, rows);
  double most = 0.0;
  for (std::uint32_t r = 0; r + span_y <= rows; ++r) {
    for (std::uint32_t c = 0; c + span_x <= cols; ++c) {
      std::uint64_t moved = 0, pixels = 0;
      for (std::uint32_t dy = 0; dy < span_y; ++dy) {
        for (std::uint32_t dx = 0; dx < span_x; ++dx) {
          const std::size_t i = static_cast<std::size_t>(r + dy) * cols + c + dx;
          moved += changed[i];
          pixels += total[i];
        }
      }
      // Dividing by the pixels actually counted makes up for cells of unequal size. An empty area
      // has none, and the result stays 0.
      if (pixels > 0) most = std::max(most, static_cast<double>(moved) / static_cast<double>(pixels));
    }
  }
  return most;
}

double text_similarity(std::string_view a, std::string_view b) { return subtitle_text_similarity(a, b); }

}  // namespace app_core::ocr
