// Picture files that declare a size they do not hold: a valid header with
// a huge width and height in front of a tiny compressed stream, as a hostile
// or damaged upload would be.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// A PNG of `width` x `height` RGB pixels whose compressed stream holds only
// one short row: a file of a few hundred bytes with a valid header.
inline std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  auto crc32 = [](const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // zlib: one stored block of 301 zero bytes (a filter byte and 100 pixels).
  std::string row(301, '\0');
  std::string zlib = std::string("\x78\x01\x01", 3) + std::string("\x2d\x01\xd2\xfe", 4) + row;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : row) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  zlib += be32((b << 16) | a);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", "");
}

}  // namespace test_support
