// Content-Range answers of ranged requests ("bytes 0-99/1000", "bytes */1000").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_core/net/client.h"

namespace app_core::net {

struct ContentRange {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // inclusive; none for "*"
  std::optional<std::uint64_t> complete_length;                   // none for "/*"
};

// None for anything but a well-formed "bytes" Content-Range value.
std::optional<ContentRange> parse_content_range(std::string_view value);

// The complete length of a Content-Range value, read leniently as servers
// write it: the unit "bytes" in any letter case up to the first blank,
// anything up to the first slash, then a decimal number (an optional "+",
// white space around it). None for "*", a second slash, a sign or anything
// else that is no number.
std::optional<std::uint64_t> parse_content_range_total(std::string_view value);

// The validator a ranged request sends in If-Range: a strong ETag, else
// Last-Modified; empty when there is neither (weak ETags cannot guard a range).
std::string range_validator(const Headers& headers);
// The same from an ETag and a Last-Modified value.
std::string validator_of(std::optional<std::string_view> etag, std::optional<std::string_view> last_modified);
// The Content-Length, when it is a plain decimal number.
std::optional<std::uint64_t> declared_length(const Headers& headers);

}  // namespace app_core::net
