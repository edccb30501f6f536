#include "app_core/file_fingerprint/fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "text/utf8.h"

namespace app_core::file_fingerprint {
namespace {

using file_ops::os_error_text;

struct MimeRow {
  const char* ext;
  const char* mime;
};

// Extensions looked up case-insensitively; the first row of an extension wins.
constexpr MimeRow kMimeTable[] = {
    {"mp4", "video/mp4"}, {"mp4v", "video/mp4"}, {"m4v", "video/x-m4v"},
    {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"mov", "video/quicktime"},
    {"qt", "video/quicktime"}, {"avi", "video/x-msvideo"}, {"flv", "video/x-flv"},
    {"f4v", "video/x-f4v"}, {"wmv", "video/x-ms-wmv"}, {"asf", "video/x-ms-asf"},
    {"ts", "video/vnd.dlna.mpeg-tts"}, {"mts", "video/vnd.dlna.mpeg-tts"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"}, {"mpg", "video/mpeg"}, {"mpeg", "video/mpeg"},
    {"mpe", "video/mpeg"}, {"m2v", "video/mpeg"}, {"3gp", "video/3gpp"}, {"3g2", "video/3gpp2"},
    {"ogv", "video/ogg"}, {"vob", "video/x-ms-vob"}, {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia-vbr"}, {"mp3", "audio/mpeg"}, {"mpga", "audio/mpeg"},
    {"mp2", "audio/mpeg"}, {"m4a", "audio/m4a"}, {"m4b", "audio/m4b"}, {"wav", "audio/wav"},
    {"flac", "audio/flac"}, {"aac", "audio/aac"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
    {"opus", "audio/ogg"}, {"wma", "audio/x-ms-wma"}, {"mka", "audio/x-matroska"},
    {"weba", "audio/webm"}, {"aif", "audio/aiff"}, {"aiff", "audio/aiff"},
    {"mid", "audio/midi"}, {"midi", "audio/midi"},
    {"srt", "application/x-subrip"}, {"vtt", "text/vtt"}, {"txt", "text/plain"},
    {"md", "text/markdown"}, {"json", "application/json"}, {"pdf", "application/pdf"},
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"}, {"png", "image/png"},
    {"gif", "image/gif"}, {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"avif", "image/avif"},
    {"heic", "image/heic"}, {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"},
    {"csv", "text/csv"}, {"xml", "text/xml"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
    {"wasm", "application/wasm"}, {"zip", "application/zip"}, {"gz", "application/gzip"},
    {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
    {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

runtime::Result<std::string> read_head(int fd, std::size_t n) {
  std::string head(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, head.data() + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return runtime::Err(os_error_text(errno));
    }
    if (got == 0) return runtime::Err(std::string("failed to fill whole buffer"));
    done += static_cast<std::size_t>(got);
  }
  return head;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::uint64_t filetime_to_unix_ms(std::uint32_t low, std::uint32_t high) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(high) << 32) | low;
  if (ticks < kFileTimeEpochOffset) return 0;
  return (ticks - kFileTimeEpochOffset) / 10000;
}

std::uint64_t unix_time_to_ms(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto s = static_cast<std::uint64_t>(seconds);
  const auto ms = static_cast<std::uint64_t>(nanos < 0 ? 0 : nanos / 1000000);
  if (s > (kMax - ms) / 1000) return kMax;
  return s * 1000 + ms;
}

std::pair<std::string, std::string> fingerprint_parts(std::string_view head, std::uint64_t size,
                                                      std::uint64_t mtime_ms) {
  const std::uint64_t n = std::min<std::uint64_t>({size, head.size(), kHeadLimit});
  std::string head_hex = sha256_hex(head.substr(0, static_cast<std::size_t>(n)));
  std::string hash = sha256_hex(fmt::format("{}\n{}\n{}", size, mtime_ms, head_hex));
  return {std::move(hash), std::move(head_hex)};
}

std::string detect_mime_type(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  std::string ext;
  if (name != ".." && dot != std::string_view::npos && dot != 0) ext = lower_ascii(name.substr(dot + 1));
  for (const auto& row : kMimeTable)
    if (!ext.empty() && ext == row.ext) return row.mime;
  return "application/octet-stream";
}

runtime::Result<FileFingerprint> file_fingerprint(const std::string& path) {
  std::string resolved = path;
  if (file_ops::usable_path_text(path)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      resolved = real;
      std::free(real);
    }
  }
  const std::string shown = text::utf8::lossy_per_byte(resolved);
  struct stat st {};
  if (!file_ops::usable_path_text(resolved))
    return runtime::Err(fmt::format("stat failed for {}: {}", shown, os_error_text(ENOENT)));
  if (::stat(resolved.c_str(), &st) != 0)
    return runtime::Err(fmt::format("stat failed for {}: {}", shown, os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return runtime::Err(fmt::format("not a regular file: {}", shown));

  FileFingerprint out;
  out.size_bytes = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ms = unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  std::string head;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size_bytes, kHeadLimit));
  if (n > 0) {
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return runtime::Err(fmt::format("open failed for {}: {}", shown, os_error_text(errno)));
    auto read = read_head(fd, n);
    ::close(fd);
    if (!read) return runtime::Err(fmt::format("read failed for {}: {}", shown, read.error()));
    head = std::move(*read);
  }
  auto [hash, head_hex] = fingerprint_parts(head, out.size_bytes, out.mtime_ms);
  out.hash = std::move(hash);
  out.head_hex = std::move(head_hex);
  out.detected_mime = detect_mime_type(resolved);
  return out;
}

}  // namespace app_core::file_fingerprint
