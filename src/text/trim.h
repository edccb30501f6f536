// Trimming by byte: a set of ASCII characters taken off one end or both.
// Unicode white space is `utf8::trim` (text/utf8.h).
#pragma once

#include <string_view>

namespace text {

// What isspace() takes in the "C" locale: blank, tab, line feed, vertical
// tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Blank and tab: HTTP's optional white space, and the blanks of a line.
inline constexpr std::string_view kBlankAndTab = " \t";

constexpr std::string_view trim_start(std::string_view s, std::string_view chars = kAsciiSpace) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

constexpr std::string_view trim_end(std::string_view s, std::string_view chars = kAsciiSpace) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// `chars` off both ends.
constexpr std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace) {
  return trim_end(trim_start(s, chars), chars);
}

}  // namespace text
