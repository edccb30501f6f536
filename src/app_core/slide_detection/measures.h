// Measures of a slide picture, taken on its centre (a tenth of the width and
// height cut away on each side): a 64-bit difference hash, the share of
// strong-edge pixels, the mean colour, and for a light page a grey
// thumbnail fine enough to see its lines of text. Each call decodes the
// file itself.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace app_core::slide_detection {

// Bit 8r+c is set when grey pixel (c, r) of the centre shrunk to 9x8 is
// brighter than (c+1, r). Nothing for an unreadable picture or one under 32
// pixels in either direction.
std::optional<std::uint64_t> compute_dhash(const std::filesystem::path& picture);
// Share of the inner pixels of the centre shrunk to 160x90 whose Sobel
// response |Gx| + |Gy| is at least 61. Nothing as for the hash.
std::optional<double> edge_density(const std::filesystem::path& picture);

// A light page (dark text on white, the common lecture slide): the grey
// centre shrunk to `kPageWidth` x `kPageHeight` by area, kept only when at
// least half of it is at least `kPageGrey` bright.
inline constexpr int kPageWidth = 320;
inline constexpr int kPageHeight = 180;
inline constexpr int kPageGrey = 216;
using PageThumbnail = std::vector<std::uint8_t>;

// All measures of one picture from a single decode.
struct PictureMeasures {
  std::uint64_t dhash = 0;
  std::optional<double> edges;         // only when asked for
  std::array<double, 3> mean_rgb{};    // mean red, green, blue of the centre, 0..255
  std::optional<PageThumbnail> page;   // when the picture is a light page
};
std::optional<PictureMeasures> measure_picture(const std::filesystem::path& picture, bool with_edges);

// Bits in which two hashes differ.
int hash_distance(std::uint64_t a, std::uint64_t b);

// Share of two light pages' thumbnail pixels whose grey level differs by
// more than 64: ink that one page has and the other lacks. A line of text
// added, removed or rewritten moves it well above `kPageTextChange`; the
// same slide shown twice stays near 0.
inline constexpr double kPageTextChange = 0.002;
double page_difference(const PageThumbnail& a, const PageThumbnail& b);

}  // namespace app_core::slide_detection
