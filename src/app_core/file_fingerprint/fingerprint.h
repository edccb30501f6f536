// The file_fingerprint command and the helpers it is built from.
//
// A fingerprint reads at most kHeadLimit bytes whatever the file's size:
//   headHex = SHA-256 of the first min(size, 1 MiB) bytes
//   hash    = SHA-256 of "<sizeBytes>\n<mtimeMs>\n<headHex>"
// so two files of equal length, last-write time and first mebibyte share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app_core/file_fingerprint/records.h"
#include "runtime/result.h"

namespace app_core::file_fingerprint {

inline constexpr std::uint64_t kHeadLimit = 1048576;
// 100 ns intervals between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr std::uint64_t kFileTimeEpochOffset = 116444736000000000ull;

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A Windows file time (100 ns intervals since 1601) as whole milliseconds
// since 1970; 0 before 1970.
std::uint64_t filetime_to_unix_ms(std::uint32_t low, std::uint32_t high);
// A POSIX time as whole milliseconds since 1970; 0 before 1970, the largest
// value when it does not fit.
std::uint64_t unix_time_to_ms(std::int64_t seconds, std::int64_t nanos);

// (hash, headHex) of a file's head (cut to min(size, kHeadLimit)), size and time.
std::pair<std::string, std::string> fingerprint_parts(std::string_view head, std::uint64_t size,
                                                      std::uint64_t mtime_ms);

// The media type the path's extension suggests (case-insensitive);
// "application/octet-stream" when there is none or it is unknown.
std::string detect_mime_type(std::string_view path);

// Command "file_fingerprint" (path). Errors: "stat failed for {}: {}",
// "not a regular file: {}", "open failed for {}: {}", "read failed for {}: {}",
// each with the canonical path (the path as given when it cannot be resolved).
runtime::Result<FileFingerprint> file_fingerprint(const std::string& path);

}  // namespace app_core::file_fingerprint
