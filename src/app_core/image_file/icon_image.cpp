#include "app_core/image_file/icon_image.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app_core/image_file/image_file.h"

namespace app_core::image_file {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// What one decoded pixel may cost at most on the way to RGBA: 16-bit samples
// of four channels (8 bytes), their 8-bit form (4), the RGBA matrix (4) and
// the result (4).
constexpr std::uint64_t kDecodeBytesPerPixel = 20;
constexpr std::size_t kIcoHeader = 6;
constexpr std::size_t kIcoDirEntry = 16;
constexpr std::size_t kBitmapInfoHeader = 40;

struct Reader {
  std::span<const std::uint8_t> b;
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= b.size() && n <= b.size() - at; }
  std::uint32_t le16(std::size_t at) const { return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8); }
  std::uint32_t le32(std::size_t at) const { return le16(at) | (le16(at + 2) << 16); }
  std::uint32_t be32(std::size_t at) const {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
  }
  bool starts(std::string_view magic, std::size_t at = 0) const {
    return has(at, magic.size()) && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  }
};

bool is_png(std::span<const std::uint8_t> bytes) { return Reader{bytes}.starts(kPngSignature); }

// The size the PNG's IHDR chunk declares.
runtime::Result<std::pair<std::uint32_t, std::uint32_t>> png_declared_size(std::span<const std::uint8_t> bytes) {
  const Reader r{bytes};
  if (!r.has(8, 17) || !r.starts("IHDR", 12)) return runtime::Err("the PNG header is cut short");
  const std::uint32_t width = r.be32(16), height = r.be32(20);
  if (width == 0 || height == 0) return runtime::Err("the PNG declares an empty image");
  return std::pair{width, height};
}

runtime::Result<void> check_budget(std::uint64_t width, std::uint64_t height, std::string_view what) {
  // Both sides fit 32 bits, so the product cannot overflow 64 bits.
  if (width * height * kDecodeBytesPerPixel > kMaxIconDecodeBytes)
    return runtime::Err(fmt::format("the {} declares {}x{} pixels, more than the decoder may allocate ({} MiB)",
                                    what, width, height, kMaxIconDecodeBytes >> 20));
  return {};
}

runtime::Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
  auto size = png_declared_size(bytes);
  if (!size) return runtime::Err(size.error());
  const auto [width, height] = *size;
  if (width > max_side || height > max_side)
    return runtime::Err(fmt::format("the PNG in the ICO declares {}x{} pixels, more than {}x{}", width, height,
                                    max_side, max_side));
  if (auto ok = check_budget(width, height, "PNG"); !ok) return runtime::Err(ok.error());
  // Decoded straight into the result's buffer.
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  Picture target{static_cast<int>(width), static_cast<int>(height), 4, std::move(out.pixels)};
  if (auto r = decode_rgba_into(bytes, target); !r) return runtime::Err(r.error());
  if (target.empty()) return runtime::Err("the PNG data is broken or cut short");
  if (target.width != static_cast<int>(width) || target.height != static_cast<int>(height))
    return runtime::Err("the PNG decoded to another size than its header declares");
  out.pixels = std::move(target.pixels);
  return out;
}

// One image of the icon directory.
struct IcoEntry {
  std::size_t index = 0;
  std::span<const std::uint8_t> data;
  bool png = false;
  std::uint32_t width = 0;  // from the image's own header
  std::uint32_t height = 0;
  std::uint32_t bits = 0;
};

// Reads the image header of one entry; nothing for a kind we do not decode.
runtime::Result<std::optional<IcoEntry>> inspect_entry(std::size_t index, std::span<const std::uint8_t> data) {
  IcoEntry e;
  e.index = index;
  e.data = data;
  if (is_png(data)) {
    auto size = png_declared_size(data);
    if (!size) return runtime::Err(fmt::format("ICO image {}: {}", index, size.error()));
    e.png = true;
    e.width = size->first;
    e.height = size->second;
    e.bits = 32;
  } else {
    const Reader r{data};
    if (!r.has(0, kBitmapInfoHeader) || r.le32(0) < kBitmapInfoHeader)
      return runtime::Err(fmt::format("ICO image {}: the bitmap header is cut short", index));
    const auto width = static_cast<std::int32_t>(r.le32(4));
    const auto height = static_cast<std::int32_t>(r.le32(8));  // the pixels and the mask: twice the image
    const std::uint32_t bits = r.le16(14), compression = r.le32(16);
    if (bits != 24 && bits != 32) return std::optional<IcoEntry>{};
    if (compression != 0 && !(compression == 3 && bits == 32)) return std::optional<IcoEntry>{};
    if (width <= 0 || height <= 0 || height % 2 != 0)
      return runtime::Err(fmt::format("ICO image {}: the bitmap declares {}x{} pixels", index, width, height));
    e.width = static_cast<std::uint32_t>(width);
    e.height = static_cast<std::uint32_t>(height) / 2;
    e.bits = bits;
  }
  if (e.width > kMaxIcoSide || e.height > kMaxIcoSide)
    return runtime::Err(fmt::format("ICO image {} declares {}x{} pixels, more than {}x{}", index, e.width, e.height,
                                    kMaxIcoSide, kMaxIcoSide));
  return std::optional<IcoEntry>{e};
}

// A bitmap entry: bottom-up BGR(A) rows, then the AND mask (1 bit a pixel,
// set = transparent), each row padded to 4 bytes.
runtime::Result<RgbaImage> decode_ico_bitmap(const IcoEntry& e) {
  const Reader r{e.data};
  const std::size_t header = r.le32(0);
  const std::size_t bytes_pp = e.bits / 8;
  const std::size_t stride = (std::size_t{e.width} * bytes_pp + 3) / 4 * 4;
  const std::size_t mask_stride = (std::size_t{e.width} + 31) / 32 * 4;
  // With BITFIELDS a plain 40-byte header is followed by its three masks
  // (later header versions hold them).
  const std::size_t pixels_at = header + (r.le32(16) == 3 && header == kBitmapInfoHeader ? 12 : 0);
  if (!r.has(pixels_at, stride * e.height))
    return runtime::Err(fmt::format("ICO image {}: the bitmap is cut short", e.index));
  const std::size_t mask_at = pixels_at + stride * e.height;
  const bool has_mask = r.has(mask_at, mask_stride * e.height);

  RgbaImage out;
  out.width = e.width;
  out.height = e.height;
  out.pixels.resize(std::size_t{e.width} * e.height * 4);
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < e.height; ++y) {
    const std::uint8_t* src = e.data.data() + pixels_at + stride * (e.height - 1 - y);
    std::uint8_t* dst = out.pixels.data() + std::size_t{e.width} * 4 * y;
    for (std::uint32_t x = 0; x < e.width; ++x, src += bytes_pp, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = bytes_pp == 4 ? src[3] : 255;
      any_alpha = any_alpha || (bytes_pp == 4 && src[3] != 0);
    }
  }
  // Pixels without alpha of their own (24-bit, or 32-bit with every alpha
  // byte 0, as older icons are written) take it from the mask.
  if (!any_alpha) {
    for (std::uint32_t y = 0; y < e.height; ++y) {
      const std::uint8_t* mask = has_mask ? e.data.data() + mask_at + mask_stride * (e.height - 1 - y) : nullptr;
      std::uint8_t* dst = out.pixels.data() + std::size_t{e.width} * 4 * y;
      for (std::uint32_t x = 0; x < e.width; ++x) {
        const bool transparent = mask && ((mask[x / 8] >> (7 - x % 8)) & 1) != 0;
        dst[4 * x + 3] = transparent ? 0 : 255;
      }
    }
  }
  return out;
}

runtime::Result<RgbaImage> decode_ico(std::span<const std::uint8_t> bytes) {
  const Reader r{bytes};
  if (!r.has(0, kIcoHeader)) return runtime::Err("the ICO header is cut short");
  if (r.le16(0) != 0 || r.le16(2) != 1) return runtime::Err("not an ICO file");
  const std::size_t count = r.le16(4);
  if (count == 0) return runtime::Err("the ICO file holds no image");
  if (!r.has(kIcoHeader, kIcoDirEntry * count)) return runtime::Err("the ICO directory is cut short");

  std::optional<IcoEntry> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kIcoHeader + kIcoDirEntry * i;
    const std::uint64_t size = r.le32(at + 8), offset = r.le32(at + 12);
    if (size == 0 || !r.has(offset, size))
      return runtime::Err(fmt::format("ICO image {} lies outside the file (offset {}, {} bytes, file of {} bytes)", i,
                                      offset, size, bytes.size()));
    auto entry = inspect_entry(i, bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    if (!entry) return runtime::Err(entry.error());
    if (!*entry) continue;
    const auto& e = **entry;
    const std::uint64_t area = std::uint64_t{e.width} * e.height;
    if (!best || area > std::uint64_t{best->width} * best->height ||
        (area == std::uint64_t{best->width} * best->height && e.bits > best->bits))
      best = e;
  }
  if (!best) return runtime::Err("the ICO file holds no image of a kind that is decoded (PNG, 24- or 32-bit bitmap)");
  if (best->png) {
    auto png = decode_png(best->data, kMaxIcoSide);
    if (!png) return runtime::Err(fmt::format("ICO image {}: {}", best->index, png.error()));
    return png;
  }
  return decode_ico_bitmap(*best);
}

}  // namespace

runtime::Result<RgbaImage> decode_icon_rgba(std::span<const std::uint8_t> bytes) {
  if (is_png(bytes)) return decode_png(bytes, ~std::uint32_t{0});
  const Reader r{bytes};
  if (r.has(0, 4) && r.le16(0) == 0 && r.le16(2) == 1) return decode_ico(bytes);
  return runtime::Err("neither a PNG nor an ICO file");
}

runtime::Result<RgbaImage> fit_rgba(RgbaImage image, std::uint32_t max_side) {
  if (max_side == 0) return runtime::Err("no room for the image");
  if (image.width <= max_side && image.height <= max_side) return image;
  const double scale = static_cast<double>(max_side) / std::max(image.width, image.height);
  auto side = [&](std::uint32_t v) {
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(v * scale + 0.5), 1, max_side);
  };
  RgbaImage out;
  out.width = side(image.width);
  out.height = side(image.height);
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  const PictureView in(static_cast<int>(image.width), static_cast<int>(image.height), 4, image.pixels.data(),
                       std::size_t{image.width} * 4);
  Picture target{static_cast<int>(out.width), static_cast<int>(out.height), 4, std::move(out.pixels)};
  if (auto r = shrink_rgba(in, target); !r) return runtime::Err(r.error());
  out.pixels = std::move(target.pixels);
  return out;
}

}  // namespace app_core::image_file
