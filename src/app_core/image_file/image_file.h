// Picture files decoded to 8-bit BGR (OpenCV's colour order), and the few
// picture operations the OCR pipeline needs, all done by OpenCV in a module
// loaded the first time a picture is read (libvelm_images.so): OpenCV pulls
// in some 140 shared libraries that no start of the program should pay for,
// so no OpenCV type appears here.
//
// Before anything is decoded, the width and height the file's header
// declares are read (PNG, JPEG, BMP, WebP, TIFF, PNM, Sun raster) and a picture of
// more than `kMaxPicturePixels` is refused: a file of a megabyte can declare
// 20,000 x 20,000 pixels, and decoding it would take gigabytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// A picture of 8-bit samples, `channels` a pixel (3: blue, green, red; 4:
// red, green, blue, alpha), its rows one after the other with no gap.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;

  bool empty() const { return pixels.empty(); }
  std::size_t stride() const { return static_cast<std::size_t>(width) * channels; }
  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
  const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
};

// Borrowed 8-bit pixels with any distance between rows.
struct PictureView {
  int width = 0;
  int height = 0;
  int channels = 0;
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;  // bytes from one row to the next

  PictureView(int w, int h, int c, const std::uint8_t* d, std::size_t s)
      : width(w), height(h), channels(c), data(d), stride(s) {}
  PictureView(const Picture& p)  // NOLINT: a picture is its own view
      : width(p.width), height(p.height), channels(p.channels), data(p.pixels.data()), stride(p.stride()) {}

  bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }
  // The rectangle at (x, y), which the caller keeps inside the picture.
  PictureView part(int x, int y, int w, int h) const {
    return {w, h, channels, row(y) + static_cast<std::size_t>(x) * channels, stride};
  }
  Picture copy() const;
};

// The decoded picture (3 channels, BGR); an empty picture when the path is
// no regular file or no picture the codecs know. An error when the codecs
// cannot be loaded (naming the module's file), the decoder fails (its own
// text), or the picture declares more than `kMaxPicturePixels` ("picture
// too large: ...").
runtime::Result<Picture> read_color(const std::string& path);

// The picture in `bytes` decoded to 8-bit RGBA (red first), alpha kept,
// into `out`: in place when `out` already holds a 4-channel buffer of the
// picture's size, else into a new buffer; empty when the codecs know no such
// picture or it is broken. Nothing is checked first: callers bound the
// declared size themselves (see icon_image.h).
runtime::Result<void> decode_rgba_into(std::span<const unsigned char> bytes, Picture& out);

// `in` (8-bit RGBA) scaled down by area averaging to the size of `out`,
// whose width, height, channels (4) and buffer the caller has set.
runtime::Result<void> shrink_rgba(PictureView in, Picture& out);

// ---- what the OCR pipeline asks of the image libraries ----

struct Point {
  float x = 0;
  float y = 0;
};
// Four corners: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point, 4>;

// How `resize_picture` resamples. `Bilinear` for whole pages (the text
// detector's input); `Sharp` for text lines on their way to the recognizer:
// cubic when the picture grows, area averaging when it shrinks. A line 27
// to 31 pixels high enlarged bilinearly to the recognizer's 48 blurs the
// narrow gaps between words, and the words then run together ("Please
// download" read as "Pleasedownload"), most of all on compressed JPEG.
enum class Resample { Bilinear, Sharp };

// `in` resampled to `width` x `height`.
runtime::Result<Picture> resize_picture(PictureView in, int width, int height, Resample how);

// The quadrilateral `corners` of `in` cut out and straightened to `width` x
// `height` (a perspective warp, bicubic, edges replicated).
runtime::Result<Picture> straighten_quad(PictureView in, const Quad& corners, int width, int height);

enum class Turn { Left90, Half };  // a quarter turn anticlockwise; half a turn
runtime::Result<void> turn_picture(Picture& picture, Turn turn);

// Text boxes of a text-detection map (`width` x `height` probabilities): the
// pixels above `threshold` as contours (at most `max_candidates`), each
// taken as its smallest rotated rectangle, kept when its shorter side is at
// least `min_side` and the mean probability inside reaches `box_threshold`,
// grown by area * `unclip_ratio` / perimeter (round joins), taken again as a
// rectangle (shorter side at least `min_side` + 2), then scaled to a
// picture of `dest_width` x `dest_height`, ordered clockwise from the
// top-left, kept inside the picture and dropped when a side is 3 pixels or
// less.
struct TextBoxSettings {
  float threshold = 0.3f;
  float box_threshold = 0.6f;
  float unclip_ratio = 2.0f;
  std::size_t max_candidates = 1000;
  float min_side = 3;
  int dest_width = 0;
  int dest_height = 0;
};
runtime::Result<std::vector<Quad>> text_boxes(const float* probabilities, int width, int height,
                                              const TextBoxSettings& settings);

}  // namespace app_core::image_file
