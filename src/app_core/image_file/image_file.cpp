#include "app_core/image_file/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app_core/image_file/image_module.h"
#include "platform/module.h"
#include "runtime/log.h"

namespace app_core::image_file {

namespace {

constexpr std::string_view kTarget = "app_core::image_file";
// The decoder takes the file's bytes from memory; no picture file is this big.
constexpr std::uint64_t kMaxPictureFileBytes = std::uint64_t{1} << 30;

// The module's table; the error names its file.
runtime::Result<const ImagesModuleTable*> images() {
  auto table = platform::module_table<ImagesModuleTable>(VELM_IMAGES_MODULE_NAME, VELM_IMAGES_MODULE);
  if (!table) {
    static std::once_flag logged;
    std::call_once(logged, [&] { logging::error(kTarget, "image libraries unavailable: {}", table.error()); });
    return runtime::Err("the image libraries are not available: " + table.error());
  }
  return table;
}

// Readers of the numbers in a header; `at` past the end reads as cut short.
struct Header {
  std::span<const unsigned char> b;
  bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
  std::uint32_t be16(std::size_t at) const { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
  std::uint32_t le16(std::size_t at) const { return (std::uint32_t{b[at + 1]} << 8) | b[at]; }
  std::uint32_t be32(std::size_t at) const { return (be16(at) << 16) | be16(at + 2); }
  std::uint32_t le32(std::size_t at) const { return (le16(at + 2) << 16) | le16(at); }
  std::uint32_t le24(std::size_t at) const {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16);
  }
  bool starts(std::string_view magic, std::size_t at = 0) const {
    return has(at, magic.size()) && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  }
};

std::optional<DeclaredSize> png_size(const Header& h) {
  // Signature, then the first chunk, which must be IHDR: width, height.
  if (!h.has(8, 16) || !h.starts("IHDR", 12)) return std::nullopt;
  return DeclaredSize{h.be32(16), h.be32(20)};
}

std::optional<DeclaredSize> jpeg_size(const Header& h) {
  std::size_t at = 2;
  while (h.has(at, 4)) {
    if (h.b[at] != 0xFF) return std::nullopt;
    const unsigned marker = h.b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    const std::size_t length = h.be16(at + 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (!h.has(at + 4, 5)) return std::nullopt;
      std::uint64_t height = h.be16(at + 5), width = h.be16(at + 7);
      // A height of 0 is declared later in the data: count the most it can be.
      if (height == 0) height = 0xFFFF;
      return DeclaredSize{width, height};
    }
    if (length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<DeclaredSize> bmp_size(const Header& h) {
  if (!h.has(14, 4)) return std::nullopt;
  const std::uint32_t info = h.le32(14);
  if (info == 12) {  // the old OS/2 header: 16-bit sizes
    if (!h.has(18, 4)) return std::nullopt;
    return DeclaredSize{h.le16(18), h.le16(20)};
  }
  if (!h.has(18, 8)) return std::nullopt;
  const auto width = static_cast<std::int32_t>(h.le32(18)), height = static_cast<std::int32_t>(h.le32(22));
  // A negative height is a picture stored top down.
  auto magnitude = [](std::int32_t v) { return v < 0 ? std::uint64_t{0} - static_cast<std::int64_t>(v) : std::uint64_t(v); };
  return DeclaredSize{magnitude(width), magnitude(height)};
}

std::optional<DeclaredSize> webp_size(const Header& h) {
  if (!h.has(12, 18)) return std::nullopt;
  if (h.starts("VP8X", 12)) return DeclaredSize{h.le24(24) + 1ull, h.le24(27) + 1ull};
  if (h.starts("VP8L", 12)) {
    if (!h.has(21, 5) || h.b[20] != 0x2F) return std::nullopt;
    const std::uint32_t bits = h.le32(21);
    return DeclaredSize{(bits & 0x3FFF) + 1ull, ((bits >> 14) & 0x3FFF) + 1ull};
  }
  if (h.starts("VP8 ", 12)) {
    if (!h.has(23, 7) || h.b[23] != 0x9D || h.b[24] != 0x01 || h.b[25] != 0x2A) return std::nullopt;
    return DeclaredSize{h.le16(26) & 0x3FFFu, h.le16(28) & 0x3FFFu};
  }
  return std::nullopt;
}

std::optional<DeclaredSize> tiff_size(const Header& h) {
  const bool little = h.b[0] == 'I';
  auto u16 = [&](std::size_t at) { return little ? h.le16(at) : h.be16(at); };
  auto u32 = [&](std::size_t at) { return little ? h.le32(at) : h.be32(at); };
  const std::size_t ifd = u32(4);
  if (!h.has(ifd, 2)) return std::nullopt;
  const std::size_t entries = u16(ifd);
  std::optional<std::uint64_t> width, height;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if (!h.has(e, 12)) return std::nullopt;
    const std::uint32_t tag = u16(e), type = u16(e + 2);
    if (tag != 256 && tag != 257) continue;
    const std::uint64_t value = type == 3 ? u16(e + 8) : u32(e + 8);  // SHORT or LONG
    (tag == 256 ? width : height) = value;
  }
  if (!width || !height) return std::nullopt;
  return DeclaredSize{*width, *height};
}

// "P1".."P6" and "PF"/"Pf": white space and comments, then width and height.
std::optional<DeclaredSize> pnm_size(const Header& h) {
  std::size_t at = 2;
  std::uint64_t numbers[2] = {0, 0};
  for (auto& n : numbers) {
    for (;;) {
      if (!h.has(at, 1)) return std::nullopt;
      const unsigned char c = h.b[at];
      if (c == '#') {
        while (h.has(at, 1) && h.b[at] != '\n' && h.b[at] != '\r') ++at;
      } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++at;
      } else {
        break;
      }
    }
    std::size_t digits = 0;
    while (h.has(at, 1) && h.b[at] >= '0' && h.b[at] <= '9') {
      if (++digits > 12) return DeclaredSize{~std::uint64_t{0} >> 1, 1};  // absurdly long: too large
      n = n * 10 + (h.b[at++] - '0');
    }
    if (digits == 0) return std::nullopt;
  }
  return DeclaredSize{numbers[0], numbers[1]};
}

// Reads a regular file whole. An empty result with no error: no regular file.
runtime::Result<std::vector<unsigned char>> read_whole(const std::string& path) {
  std::vector<unsigned char> bytes;
  // Non-blocking, so a FIFO put where a picture should be never waits.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return bytes;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return bytes;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPictureFileBytes) {
    ::close(fd);
    return runtime::Err(fmt::format("picture too large: the file holds {} bytes, at most {} are read",
                                    static_cast<std::uint64_t>(st.st_size), kMaxPictureFileBytes));
  }
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return runtime::Err(std::string("cannot read the picture: ") + std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::optional<DeclaredSize> declared_size(std::span<const unsigned char> bytes) {
  const Header h{bytes};
  if (h.starts("\x89PNG\r\n\x1a\n")) return png_size(h);
  if (h.starts("\xFF\xD8")) return jpeg_size(h);
  if (h.starts("BM")) return bmp_size(h);
  if (h.starts("RIFF") && h.starts("WEBP", 8)) return webp_size(h);
  if (h.starts(std::string_view("II*\0", 4)) || h.starts(std::string_view("MM\0*", 4))) {
    if (!h.has(0, 8)) return std::nullopt;
    return tiff_size(h);
  }
  if (h.has(0, 2) && h.b[0] == 'P' && ((h.b[1] >= '1' && h.b[1] <= '6') || h.b[1] == 'F' || h.b[1] == 'f'))
    return pnm_size(h);
  if (h.starts("\x59\xA6\x6A\x95") && h.has(4, 8)) return DeclaredSize{h.be32(4), h.be32(8)};  // Sun raster
  return std::nullopt;
}

Picture PictureView::copy() const {
  Picture out{width, height, channels, {}};
  if (empty()) return out;
  out.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) std::memcpy(out.row(y), row(y), out.stride());
  return out;
}

runtime::Result<Picture> read_color(const std::string& path) {
  auto bytes = read_whole(path);
  if (!bytes) return runtime::Err(bytes.error());
  if (bytes->empty()) return Picture();
  if (auto size = declared_size(*bytes)) {
    const unsigned __int128 pixels = static_cast<unsigned __int128>(size->width) * size->height;
    if (pixels > kMaxPicturePixels)
      return runtime::Err(fmt::format("picture too large: {}x{} pixels declared, at most {} pixels are read",
                                      size->width, size->height, kMaxPicturePixels));
  }
  auto table = images();
  if (!table) return runtime::Err(table.error());
  return (*table)->decode_color(*bytes);
}

runtime::Result<void> decode_rgba_into(std::span<const unsigned char> bytes, Picture& out) {
  auto table = images();
  if (!table) return runtime::Err(table.error());
  return (*table)->decode_rgba_into(bytes, out);
}

runtime::Result<void> shrink_rgba(PictureView in, Picture& out) {
  auto table = images();
  if (!table) return runtime::Err(table.error());
  return (*table)->shrink_rgba(in, out);
}

runtime::Result<Picture> resize_picture(PictureView in, int width, int height, Resample how) {
  auto table = images();
  if (!table) return runtime::Err(table.error());
  return (*table)->resize_picture(in, width, height, how);
}

runtime::Result<Picture> straighten_quad(PictureView in, const Quad& corners, int width, int height) {
  auto table = images();
  if (!table) return runtime::Err(table.error());
  return (*table)->straighten_quad(in, corners, width, height);
}

runtime::Result<void> turn_picture(Picture& picture, Turn turn) {
  auto table = images();
  if (!table) return runtime::Err(table.error());
  return (*table)->turn_picture(picture, turn);
}

runtime::Result<std::vector<Quad>> text_boxes(const float* probabilities, int width, int height,
                                              const TextBoxSettings& settings) {
  auto table = images();
  if (!table) return runtime::Err(table.error());
  return (*table)->text_boxes(probabilities, width, height, settings);
}

}  // namespace app_core::image_file
