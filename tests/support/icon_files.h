// Icon files built by hand for tests and benchmarks: PNG (8-bit RGBA, its
// image data in stored deflate blocks, so no compressor is needed), bitmaps
// as ICO images (32-bit BGRA or 24-bit BGR with an AND mask) and ICO files
// around any of them.
//
//   auto png = test_support::png_file(rgba_pixels(16, 16, 0xFF0000FF), 16, 16);
//   auto ico = test_support::ico_file({{16, 16, png}, {32, 32, test_support::bmp_image(...)}});
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

using IconBytes = std::string;

inline std::uint32_t icon_crc32(const std::string& data, std::size_t from, std::size_t count) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < from + count; ++i) c = table[(c ^ static_cast<std::uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}
inline void put_le16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

inline void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out += type;
  out += data;
  put_be32(out, icon_crc32(out, start, out.size() - start));
}

// `width` x `height` pixels of one RGBA colour (0xRRGGBBAA).
inline std::vector<std::uint8_t> rgba_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<std::uint8_t>(rgba >> 24);
    px[i + 1] = static_cast<std::uint8_t>(rgba >> 16);
    px[i + 2] = static_cast<std::uint8_t>(rgba >> 8);
    px[i + 3] = static_cast<std::uint8_t>(rgba);
  }
  return px;
}

// An 8-bit RGBA PNG of the given pixels. `declared_width`/`declared_height`
// (when not 0) replace the size written into IHDR, for headers that lie.
// `without_alpha`: an RGB PNG of the same pixels, their alpha left out.
inline IconBytes png_file(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                          std::uint32_t declared_width = 0, std::uint32_t declared_height = 0,
                          bool without_alpha = false) {
  std::string raw;  // filter byte 0, then the row
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    const char* row = reinterpret_cast<const char*>(rgba.data()) + std::size_t{y} * width * 4;
    if (!without_alpha) {
      raw.append(row, std::size_t{width} * 4);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) raw.append(row + std::size_t{x} * 4, 3);
  }
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    put_le16(z, static_cast<std::uint32_t>(n));
    put_le16(z, static_cast<std::uint32_t>(~n & 0xFFFF));
    z.append(raw, at, n);
    if (raw.empty()) break;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, (b << 16) | a);

  IconBytes out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, declared_width ? declared_width : width);
  put_be32(ihdr, declared_height ? declared_height : height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter choice, no interlace
  if (without_alpha) ihdr[ihdr.size() - 4] = '\x02';  // RGB
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", "");
  return out;
}

// A bitmap image as an ICO holds it: BITMAPINFOHEADER with twice the
// height, bottom-up pixels (`bits` 32: BGRA from the RGBA given; 24: BGR),
// then the AND mask, where `transparent` pixels (by index) get a set bit.
inline IconBytes bmp_image(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                           unsigned bits, const std::vector<bool>& transparent = {}) {
  IconBytes out;
  put_le32(out, 40);
  put_le32(out, width);
  put_le32(out, height * 2);
  put_le16(out, 1);
  put_le16(out, bits);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  const std::size_t stride = (std::size_t{width} * (bits / 8) + 3) / 4 * 4;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint32_t y = height - 1 - row;
    std::string line;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
      line += static_cast<char>(p[2]);
      line += static_cast<char>(p[1]);
      line += static_cast<char>(p[0]);
      if (bits == 32) line += static_cast<char>(p[3]);
    }
    line.resize(stride, '\0');
    out += line;
  }
  const std::size_t mask_stride = (std::size_t{width} + 31) / 32 * 4;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint32_t y = height - 1 - row;
    std::string line(mask_stride, '\0');
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      if (i < transparent.size() && transparent[i]) line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
    }
    out += line;
  }
  return out;
}

struct IcoImage {
  std::uint32_t width = 0;  // as the directory states it (256 is written as 0)
  std::uint32_t height = 0;
  IconBytes data;           // a PNG file or a bmp_image
  unsigned bits = 32;
};

// An ICO file: header, directory, then the images in order.
inline IconBytes ico_file(const std::vector<IcoImage>& images) {
  IconBytes out;
  put_le16(out, 0);
  put_le16(out, 1);
  put_le16(out, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const auto& image : images) {
    out += static_cast<char>(image.width >= 256 ? 0 : image.width);
    out += static_cast<char>(image.height >= 256 ? 0 : image.height);
    out += '\0';
    out += '\0';
    put_le16(out, 1);
    put_le16(out, image.bits);
    put_le32(out, static_cast<std::uint32_t>(image.data.size()));
    put_le32(out, offset);
    offset += static_cast<std::uint32_t>(image.data.size());
  }
  for (const auto& image : images) out += image.data;
  return out;
}

// A one-image ICO holding a PNG of one colour.
inline IconBytes png_ico_file(std::uint32_t side, std::uint32_t rgba) {
  return ico_file({{side, side, png_file(rgba_pixels(side, side, rgba), side, side), 32}});
}

}  // namespace test_support
