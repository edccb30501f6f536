// Byte ranges of media requests, read as HTTP defines them (RFC 9110 §14).
//
// One reading serves the media server and the `localfile` scheme:
//   - no Range header, a unit other than "bytes", a header that does not
//     parse, or more than one range: the whole file (the header is ignored);
//   - "bytes=first-last", "bytes=first-" and "bytes=-suffix": one inclusive
//     range, the last byte cut to the file's end, a suffix longer than the
//     file meaning the whole file;
//   - a first byte at or beyond the end, a suffix of 0, or any range of an
//     empty file: unsatisfiable (416 with "bytes */<size>").
// Numbers too large for 64 bits saturate; no arithmetic wraps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_core::media_server {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  ByteRange range;  // Partial only
  friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

// `header` is the Range header's value, or nothing when the request has none.
RangeRequest parse_range_header(std::optional<std::string_view> header, std::uint64_t size);

// "bytes 0-99/1000" and "bytes */1000".
std::string content_range(const ByteRange& range, std::uint64_t size);
std::string unsatisfied_content_range(std::uint64_t size);

}  // namespace app_core::media_server
