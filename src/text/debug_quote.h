// A text as log lines and error texts show it in "debug form": in double
// quotes, with a backslash before each double quote and backslash, and the
// control characters escaped (\t, \r, \n, \0 and \u{xx} for the others).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

std::string debug_quote(std::string_view value);
// None, or Some("...") around `debug_quote` of the value.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace text
