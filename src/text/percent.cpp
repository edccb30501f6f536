/*
 * Both functions build a new string in one left-to-right pass and never read their own output
 * again, so "%2541" decodes to "%41", not to "A".
 */
#include "text/percent.h"

namespace text {

std::string percent_decode(std::string_view encoded, PlusIs plus) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // Both digits must lie inside the text: "%4" at its end stays as it is.
    if (c == '%' && i + 2 < encoded.size()) {
      const int high = hex_digit_value(encoded[i + 1]);
      const int low = hex_digit_value(encoded[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' && plus == PlusIs::Space ? ' ' : c);
  }
  return out;
}

std::string double_percent_signs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace text
