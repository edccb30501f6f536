/*
 * Reads entry names straight from a ZIP file's central directory, without unpacking anything.
 * `find_directory` searches the file's tail for the end record and follows the ZIP64 records when
 * the short fields are full. `stored_zip_names` checks the range it gets against the file size,
 * loads it in one piece and walks the records.
 */
#include "app_core/yt_dlp/zip_names.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string_view>

namespace app_core::yt_dlp {
namespace {

constexpr std::string_view kEndOfDirectory = "PK\x05\x06";
constexpr std::string_view kZip64Locator = "PK\x06\x07";
constexpr std::string_view kZip64End = "PK\x06\x06";
constexpr std::string_view kDirectoryEntry = "PK\x01\x02";
constexpr std::uint64_t kMaxDirectoryBytes = 64ull << 20;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  // Starts at the highest byte: 34 12 gives 0x12, then 0x1234. The caller ensures that `at +
  // width` lies within `bytes`.
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::optional<std::string> read_at(std::ifstream& in, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  // A failed read leaves the stream's fail bit set, and `seekg` would then do nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(length))) return std::nullopt;
  return bytes;
}

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

// Where the central directory lies, from the end records.
std::optional<Directory> find_directory(std::ifstream& in, std::uint64_t file_size) {
  // The end record (22 bytes) is followed by a comment of at most 65535.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  auto tail = read_at(in, file_size - tail_size, tail_size);
  if (!tail || tail->size() < 22) return std::nullopt;
  // The search runs backwards from the last place where 22 bytes still fit: index 78 in a 100-byte
  // tail.
  const std::size_t end = tail->rfind(kEndOfDirectory, tail->size() - 22);
  if (end == std::string::npos) return std::nullopt;
  Directory d{little_endian(*tail, end + 16, 4), little_endian(*tail, end + 12, 4), little_endian(*tail, end + 10, 2)};
  const bool zip64 = d.entries == 0xFFFF || d.size == 0xFFFFFFFF || d.offset == 0xFFFFFFFF;
  if (!zip64) return d;
  // `end` counts from the start of the tail, so the tail's own offset is added. The 20-byte
  // locator sits directly before the end record.
  const std::uint64_t end_at = file_size - tail_size + end;
  if (end_at < 20) return std::nullopt;
  auto locator = read_at(in, end_at - 20, 20);
  if (!locator || !locator->starts_with(kZip64Locator)) return std::nullopt;
  auto record = read_at(in, little_endian(*locator, 8, 8), 56);
  if (!record || !record->starts_with(kZip64End)) return std::nullopt;
  return Directory{little_endian(*record, 48, 8), little_endian(*record, 40, 8), little_endian(*record, 32, 8)};
}

}  // namespace

std::vector<std::string> stored_zip_names(const std::filesystem::path& zip) {
  std::ifstream in(zip, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  auto dir = find_directory(in, file_size);
  // Subtracting after the offset check avoids `offset + size`, which could wrap around with 64-bit
  // values from the file.
  if (!dir || dir->size > kMaxDirectoryBytes || dir->offset > file_size || dir->size > file_size - dir->offset)
    return {};
  auto bytes = read_at(in, dir->offset, dir->size);
  if (!bytes) return {};
  std::vector<std::string> names;
  std::size_t at = 0;
  while (names.size() < dir->entries && at + 46 <= bytes->size() &&
         std::string_view(*bytes).substr(at, 4) == kDirectoryEntry) {
    const std::size_t name_size = little_endian(*bytes, at + 28, 2);
    // The fixed 46 bytes are followed by name, extra field and comment: lengths 8, 20 and 0 put
    // the next record 74 bytes on.
    const std::size_t record_size =
        46 + name_size + little_endian(*bytes, at + 30, 2) + little_endian(*bytes, at + 32, 2);
    // A record that runs past the directory ends the walk; the names before it are still returned.
    if (at + record_size > bytes->size()) break;
    names.push_back(bytes->substr(at + 46, name_size));
    at += record_size;
  }
  return names;
}

}  // namespace app_core::yt_dlp
