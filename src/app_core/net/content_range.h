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

// The one resume rule of every transfer in ranges or across attempts: bytes
// of two answers are joined only under a strong validator, which the later
// request sends in If-Range and the later answer must carry again. That is
// a strong ETag; or, when the answer has no ETag at all, a Last-Modified at
// least 60 seconds before the answer's Date (a date closer to it, or with no
// Date to compare, may name two versions made within one second). A weak
// ETag ("W/...") rules Last-Modified out as well: HTTP forbids a date in
// If-Range when there is an entity tag. Empty when there is no strong
// validator: the transfer then takes one answer from byte 0.
std::string range_validator(const Headers& headers);
// The same from an answer's ETag, Last-Modified and Date values.
std::string validator_of(std::optional<std::string_view> etag, std::optional<std::string_view> last_modified,
                         std::optional<std::string_view> date);
// The Content-Length, when it is a plain decimal number.
std::optional<std::uint64_t> declared_length(const Headers& headers);

}  // namespace app_core::net
