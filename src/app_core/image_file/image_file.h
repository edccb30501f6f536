// Picture files decoded to 8-bit BGR (OpenCV's colour order) through
// OpenCV's image codecs, which are loaded the first time a picture is read:
// they pull in some 140 shared libraries that no start of the program should
// pay for.
//
// Before anything is decoded, the width and height the file's header
// declares are read (PNG, JPEG, BMP, WebP, TIFF, PNM, Sun raster) and a picture of
// more than `kMaxPicturePixels` is refused: a file of a megabyte can declare
// 20,000 x 20,000 pixels, and decoding it would take gigabytes.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "runtime/result.h"

namespace app_core::image_file {

// The most pixels a picture may declare: room for a 600 dpi A3 scan or a
// 100-megapixel photograph, far below what would exhaust memory.
inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;

struct DeclaredSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The size declared by the header at the start of `bytes`; nothing for a
// format whose header is not read here or a header cut short.
std::optional<DeclaredSize> declared_size(std::span<const unsigned char> bytes);

// The decoded picture; an empty matrix when the path is no regular file or
// no picture the codecs know. An error when the codecs cannot be loaded,
// the decoder fails (its own text), or the picture declares more than
// `kMaxPicturePixels` ("picture too large: ...").
runtime::Result<cv::Mat> read_color(const std::string& path);

// The picture in `bytes` decoded to 8-bit RGBA (CV_8UC4, red first), alpha
// kept, into `out`: in place when `out` already has the picture's size and
// that type, else into a new buffer; empty when the codecs know no such
// picture or it is broken. Nothing is checked first: callers bound the
// declared size themselves (see icon_image.h).
runtime::Result<void> decode_rgba_into(std::span<const unsigned char> bytes, cv::Mat& out);

// `in` (8-bit RGBA) scaled down by area averaging to the size of `out`,
// which the caller has made with that size and type.
runtime::Result<void> shrink_rgba(const cv::Mat& in, cv::Mat& out);

}  // namespace app_core::image_file
