// Percent-decoding of URL parts, the one decoder of the whole program (page
// protocol paths, asset URLs, sign-in and deep-link queries, the network
// client's URLs).
#pragma once

#include <string>
#include <string_view>

namespace text {

// What a "+" means in the text being decoded: itself in a URL path, a blank
// in a form-encoded query ("application/x-www-form-urlencoded").
enum class PlusIs { Literal, Space };

// Replaces each "%" followed by two hexadecimal digits (either case) with
// the byte they spell; a "%" without two digits after it stays as it is.
// The result holds bytes, not necessarily UTF-8: callers that need text
// check it.
std::string percent_decode(std::string_view encoded, PlusIs plus);

// Every "%" doubled: a text taken literally by a printf-style pattern
// (FFmpeg's segment and image names, yt-dlp's output templates).
std::string double_percent_signs(std::string_view text);

// 0..15 for a hexadecimal digit, -1 for anything else.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace text
