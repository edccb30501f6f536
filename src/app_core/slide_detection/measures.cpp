/*
 * Reduces a picture file to a few small figures that tell slides apart, and compares such figures.
 * The entry points that take a path go through one decoder, whose empty picture becomes an empty
 * optional, and then work on the centre of the picture. Hash and edge share share a two-pass
 * resampler with different filters, while the page thumbnail averages blocks of pixels in a loop
 * of its own. Nothing is kept between calls, so they may come in any order.
 */
#include "app_core/slide_detection/measures.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "app_core/image_file/image_file.h"

namespace app_core::slide_detection {
namespace {

// Resampling filters with their support (in output pixels); when shrinking,
// the support widens by the reduction factor, so every source pixel counts.
struct Filter {
  double support;
  double (*weight)(double);
};

// The value at 0 is the limit of the quotient. Without it a source pixel exactly under the
// filter's centre would give 0/0, and the NaN would spread through the whole span's weights.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}
double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }
double triangle(double x) {
  x = std::abs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}
constexpr Filter kLanczos3{3.0, &lanczos3};
constexpr Filter kTriangle{1.0, &triangle};

// The source span and normalised weights of every output pixel along one axis.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::vector<double>> weights;
};

// Pixel centres lie at half positions. Shrinking 320 to 160 with the triangle gives scale 2 and
// support 2: output pixel 0 has its centre at 1.0, covers source pixels 0 to 2 with raw weights
// 0.75, 0.75 and 0.25, and divides them by 1.75.
Taps taps_for(int in_size, int out_size, const Filter& filter) {
  Taps t;
  const double scale = static_cast<double>(in_size) / out_size;
  // Held at 1 or more so that enlarging keeps the filter at its own width; a narrower one could
  // fall between source pixels.
  const double widen = std::max(scale, 1.0);
  const double support = filter.support * widen;
  for (int o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * scale;
    int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
    int hi = std::min(static_cast<int>(centre + support + 0.5), in_size);
    std::vector<double> w;
    double sum = 0.0;
    for (int i = lo; i < hi; ++i) {
      double v = filter.weight((i - centre + 0.5) / widen);
      w.push_back(v);
      sum += v;
    }
    // Spans clipped at the border lose part of their weight; dividing by the sum keeps a flat area
    // at its level there too.
    if (sum != 0.0)
      for (double& v : w) v /= sum;
    t.first.push_back(lo);
    t.count.push_back(hi - lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

// The clamp is needed because Lanczos has negative weights, which can push a result below 0 or
// above 255 beside a sharp edge.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Resamples an 8-bit BGR picture to exactly out_w x out_h (aspect ignored),
// each channel on its own, and converts the result to 8-bit grey with the
// Rec. 709 weights. Rows first, then columns.
std::vector<std::uint8_t> resize_to_grey(const image_file::PictureView& bgr, int out_w, int out_h, const Filter& filter) {
  const int in_w = bgr.width, in_h = bgr.height;
  const Taps across = taps_for(in_w, out_w, filter), down = taps_for(in_h, out_h, filter);
  // Holds the picture after the first pass: full source height, but already the output width,
  // three channels per pixel.
  std::vector<double> rows(static_cast<std::size_t>(in_h) * out_w * 3);
  for (int y = 0; y < in_h; ++y) {
    const std::uint8_t* src = bgr.row(y);
    double* dst = &rows[static_cast<std::size_t>(y) * out_w * 3];
    for (int o = 0; o < out_w; ++o) {
      double b = 0, g = 0, r = 0;
      const std::uint8_t* p = src + static_cast<std::size_t>(across.first[o]) * 3;
      const double* w = across.weights[o].data();
      for (int k = 0; k < across.count[o]; ++k, p += 3) {
        b += w[k] * p[0];
        g += w[k] * p[1];
        r += w[k] * p[2];
      }
      // Each pass yields 8-bit pixels, as a picture in its own layout would.
      dst[o * 3] = to_byte(b);
      dst[o * 3 + 1] = to_byte(g);
      dst[o * 3 + 2] = to_byte(r);
    }
  }
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(out_w) * out_h);
  // The second pass walks down a column of the narrowed picture, so consecutive taps lie out_w * 3
  // values apart.
  for (int oy = 0; oy < out_h; ++oy) {
    for (int x = 0; x < out_w; ++x) {
      double b = 0, g = 0, r = 0;
      for (int k = 0; k < down.count[oy]; ++k) {
        const double* p = &rows[(static_cast<std::size_t>(down.first[oy] + k) * out_w + x) * 3];
        const double w = down.weights[oy][k];
        b += w * p[0];
        g += w * p[1];
        r += w * p[2];
      }
      // Colour is rounded before the grey weights are applied. Leaving this out can shift a grey
      // level by one, enough to flip a hash bit between nearly equal neighbours.
      const double R = to_byte(r), G = to_byte(g), B = to_byte(b);
      grey[static_cast<std::size_t>(oy) * out_w + x] = to_byte(0.2126 * R + 0.7152 * G + 0.0722 * B);
    }
  }
  return grey;
}

// An empty picture is the one sign of failure, whether the file is unreadable, has other than
// three channels or is too small. The size limit also guarantees that the centre is never empty.
image_file::Picture decode(const std::filesystem::path& picture) {
  auto decoded = image_file::read_color(picture.string());
  if (!decoded) return {};
  image_file::Picture img = std::move(*decoded);
  if (img.empty() || img.channels != 3) return {};
  if (img.width < 32 || img.height < 32) return {};
  return img;
}

// The centre rectangle; `at_least` raises its size (then clipped).
image_file::PictureView centre_of(const image_file::Picture& img, int at_least) {
  // Products are cut to whole pixels. A width of 32 gives x0 = 3 and a centre of 25; with at_least
  // = 32 the width is raised to 32 and then clipped to the 29 pixels right of x0.
  const int x0 = static_cast<int>(static_cast<float>(img.width) * 0.1f);
  const int y0 = static_cast<int>(static_cast<float>(img.height) * 0.1f);
  int cw = std::max(static_cast<int>(static_cast<float>(img.width) * 0.8f), at_least);
  int ch = std::max(static_cast<int>(static_cast<float>(img.height) * 0.8f), at_least);
  cw = std::min(cw, img.width - x0);
  ch = std::min(ch, img.height - y0);
  return image_file::PictureView(img).part(x0, y0, cw, ch);
}

// The mean of each channel (blue, green, red) over the view.
std::array<double, 3> channel_means(const image_file::PictureView& v) {
  std::array<double, 3> sums{};
  for (int y = 0; y < v.height; ++y) {
    const std::uint8_t* row = v.row(y);
    std::uint64_t b = 0, g = 0, r = 0;
    for (int x = 0; x < v.width; ++x) {
      b += row[3 * x];
      g += row[3 * x + 1];
      r += row[3 * x + 2];
    }
    sums[0] += static_cast<double>(b);
    sums[1] += static_cast<double>(g);
    sums[2] += static_cast<double>(r);
  }
  // Times the reciprocal, as OpenCV's mean does, so the figures stay the same.
  const double n = static_cast<double>(v.width) * v.height;
  // A view without pixels keeps its zero sums instead of dividing by zero.
  if (n > 0)
    for (double& s : sums) s *= 1.0 / n;
  return sums;
}

// Nine columns give eight neighbour pairs per row, hence 64 bits from eight rows. For r = 2, c = 3
// the test compares grey[21] with grey[22] and sets bit 19. Equal neighbours set nothing, so a
// plain picture hashes to 0.
std::uint64_t dhash_of(const image_file::Picture& img) {
  const auto grey = resize_to_grey(centre_of(img, 0), 9, 8, kLanczos3);
  std::uint64_t hash = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      if (grey[r * 9 + c] > grey[r * 9 + c + 1]) hash |= std::uint64_t{1} << (8 * r + c);
  return hash;
}

double edges_of(const image_file::Picture& img) {
  constexpr int W = 160, H = 90;
  const auto p = resize_to_grey(centre_of(img, 32), W, H, kTriangle);
  auto at = [&](int x, int y) { return static_cast<int>(p[static_cast<std::size_t>(y) * W + x]); };
  int edges = 0;
  // The outermost pixels are skipped because the 3x3 neighbourhood would reach outside the
  // thumbnail; the divisor at the end counts just the 158 x 88 inner ones.
  for (int y = 1; y < H - 1; ++y) {
    for (int x = 1; x < W - 1; ++x) {
      int gx = at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) - at(x - 1, y - 1) - 2 * at(x - 1, y) -
               at(x - 1, y + 1);
      int gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) - 2 * at(x, y - 1) -
               at(x + 1, y - 1);
      // A straight vertical step of 16 grey levels gives |gx| = 4 * 16 = 64 and counts; a step of
      // 15 gives 60 and does not.
      if (std::abs(gx) + std::abs(gy) >= 61) ++edges;
    }
  }
  return static_cast<double>(edges) / ((W - 2) * (H - 2));
}

// The centre's grey thumbnail, each pixel the mean of the source pixels
// under it (at least one), when at least half of it is light.
std::optional<PageThumbnail> page_of(const image_file::Picture& img) {
  const image_file::PictureView centre = centre_of(img, 0);
  const int in_w = centre.width, in_h = centre.height;
  // One more boundary than cells, so that each cell ends where the next begins and no source pixel
  // is left out or counted twice when shrinking.
  std::vector<int> x_from(kPageWidth + 1), y_from(kPageHeight + 1);
  for (int o = 0; o <= kPageWidth; ++o) x_from[o] = static_cast<int>(static_cast<long long>(o) * in_w / kPageWidth);
  for (int o = 0; o <= kPageHeight; ++o) y_from[o] = static_cast<int>(static_cast<long long>(o) * in_h / kPageHeight);
  PageThumbnail page(static_cast<std::size_t>(kPageWidth) * kPageHeight);
  std::vector<double> sums(static_cast<std::size_t>(kPageWidth) * 3);
  std::size_t light = 0;
  for (int oy = 0; oy < kPageHeight; ++oy) {
    // A centre smaller than the thumbnail repeats boundaries, and the maximum then still gives a
    // cell one pixel. With 90 source rows, cells 0 and 1 both read row 0.
    const int y0 = std::min(y_from[oy], in_h - 1), y1 = std::max(y_from[oy + 1], y0 + 1);
    // The sums cover a single row of cells and must start from zero for the next one.
    std::fill(sums.begin(), sums.end(), 0.0);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* row = centre.row(y);
      for (int ox = 0; ox < kPageWidth; ++ox) {
        const int x0 = std::min(x_from[ox], in_w - 1), x1 = std::max(x_from[ox + 1], x0 + 1);
        for (int x = x0; x < x1; ++x)
          for (int c = 0; c < 3; ++c) sums[static_cast<std::size_t>(ox) * 3 + c] += row[x * 3 + c];
      }
    }
    for (int ox = 0; ox < kPageWidth; ++ox) {
      // Must stay the same span as in the summing loop above, since n is the number of pixels
      // summed there.
      const int x0 = std::min(x_from[ox], in_w - 1), x1 = std::max(x_from[ox + 1], x0 + 1);
      const double n = static_cast<double>(x1 - x0) * (y1 - y0);
      const double* s = &sums[static_cast<std::size_t>(ox) * 3];
      // The sums are in blue, green, red order, hence the order of the weights. Rounding happens
      // once, after averaging.
      const std::uint8_t grey = to_byte((0.0722 * s[0] + 0.7152 * s[1] + 0.2126 * s[2]) / n);
      page[static_cast<std::size_t>(oy) * kPageWidth + ox] = grey;
      if (grey >= kPageGrey) ++light;
    }
  }
  // Of the 57600 cells at least 28800 must be light; exactly half is enough.
  if (light * 2 < page.size()) return std::nullopt;
  return page;
}

}  // namespace

// The empty optional keeps a failed read apart from a real hash of 0.
std::optional<std::uint64_t> compute_dhash(const std::filesystem::path& picture) {
  image_file::Picture img = decode(picture);
  if (img.empty()) return std::nullopt;
  return dhash_of(img);
}

std::optional<double> edge_density(const std::filesystem::path& picture) {
  image_file::Picture img = decode(picture);
  if (img.empty()) return std::nullopt;
  return edges_of(img);
}

// Only a failed decode makes the whole result empty. Missing edges mean they were not asked for,
// and a missing page means the centre is mostly dark.
std::optional<PictureMeasures> measure_picture(const std::filesystem::path& picture, bool with_edges) {
  image_file::Picture img = decode(picture);
  if (img.empty()) return std::nullopt;
  PictureMeasures m;
  m.dhash = dhash_of(img);
  if (with_edges) m.edges = edges_of(img);
  const auto mean = channel_means(centre_of(img, 0));
  // The channel means come as blue, green, red and are turned round here.
  m.mean_rgb = {mean[2], mean[1], mean[0]};
  m.page = page_of(img);
  return m;
}

// Empty input counts as wholly different. A difference of exactly 64 is not a change. For full
// thumbnails 115 changed pixels give 0.001997 and 116 give 0.002014, the first figure above
// kPageTextChange.
double page_difference(const PageThumbnail& a, const PageThumbnail& b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 1.0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) changed += std::abs(int{a[i]} - int{b[i]}) > 64 ? 1 : 0;
  return static_cast<double>(changed) / static_cast<double>(n);
}

int hash_distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

}  // namespace app_core::slide_detection
