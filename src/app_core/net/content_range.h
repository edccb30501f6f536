// Content-Range answers of ranged requests ("bytes 0-99/1000", "bytes */1000").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace app_core::net {

struct ContentRange {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // inclusive; none for "*"
  std::optional<std::uint64_t> complete_length;                   // none for "/*"
};

// None for anything but a well-formed "bytes" Content-Range value.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace app_core::net
