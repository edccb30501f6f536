// Icon files (PNG and ICO) decoded to 8-bit RGBA for window icons.
//
// PNG goes through OpenCV's codecs (image_file.h). ICO is read here: the icon
// directory, then the largest image it holds, which is either a PNG (handed
// to the PNG decoder) or a bitmap of 24 or 32 bits a pixel whose AND mask
// gives the transparency when the pixels carry no alpha of their own.
//
// Decoding is bounded before anything is allocated: the size a PNG header
// or an ICO bitmap header declares is checked first, no decode may need more
// than `kMaxIconDecodeBytes`, and an image inside an ICO is at most 256 x 256.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace app_core::image_file {

// The most memory one decode may take (the decoder's own buffers and the
// RGBA result together).
inline constexpr std::uint64_t kMaxIconDecodeBytes = std::uint64_t{512} << 20;
// The largest image an ICO file can describe.
inline constexpr std::uint32_t kMaxIcoSide = 256;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows from the top, red first
};

// PNG or ICO, told apart by their first bytes. Errors are the decoder's own
// texts ("the PNG declares 100000x100000 pixels, ...", "the ICO file holds
// no image", ...).
runtime::Result<RgbaImage> decode_icon_rgba(std::span<const std::uint8_t> bytes);

// The image scaled down (area averaging, the proportions kept) so that no
// side exceeds `max_side`; unchanged when it fits.
runtime::Result<RgbaImage> fit_rgba(RgbaImage image, std::uint32_t max_side);

}  // namespace app_core::image_file
