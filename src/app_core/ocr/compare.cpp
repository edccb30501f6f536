#include "app_core/ocr/compare.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "app_core/image_file/image_file.h"
#include "app_core/ocr/records.h"

namespace app_core::ocr {
namespace {

struct Grey {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

std::optional<Grey> load_grey(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto decoded = image_file::read_color(path);
  if (!decoded) return std::nullopt;
  const cv::Mat& image = *decoded;
  if (image.empty()) return std::nullopt;
  Grey g{image.cols, image.rows, {}};
  g.pixels.resize(static_cast<std::size_t>(image.cols) * image.rows);
  for (int y = 0; y < image.rows; ++y) {
    const auto* row = image.ptr<std::uint8_t>(y);
    for (int x = 0; x < image.cols; ++x) {
      const double v = 0.0722 * row[3 * x] + 0.7152 * row[3 * x + 1] + 0.2126 * row[3 * x + 2];
      g.pixels[static_cast<std::size_t>(y) * image.cols + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return g;
}

}  // namespace

double sum_abs_diff(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, double start) {
  const std::size_t n = std::min(a.size(), b.size());
  double total = start;
  for (std::size_t i = 0; i < n; ++i)
    total += std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
  return total;
}

double frame_difference(const std::string& path_a, const std::string& path_b) {
  const auto a = load_grey(path_a);
  if (!a) return 1.0;
  const auto b = load_grey(path_b);
  if (!b) return 1.0;
  if (a->width != b->width || a->height != b->height) return 1.0;
  const auto pixels = static_cast<std::uint32_t>(static_cast<std::uint64_t>(a->width) * a->height);
  if (pixels == 0) return 1.0;
  return sum_abs_diff(a->pixels, b->pixels, -0.0) / (static_cast<double>(pixels) * 255.0);
}

double text_similarity(std::string_view a, std::string_view b) { return subtitle_text_similarity(a, b); }

}  // namespace app_core::ocr
