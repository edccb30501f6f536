/*
 * Builds the quoted form in one pass over the bytes. UTF-8 text comes through unchanged, since
 * bytes from 0x80 up are copied as they are.
 */
#include "text/debug_quote.h"

namespace text {

std::string debug_quote(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char ch : value) {
    // Where `char` is signed, such bytes would be negative and wrongly pass the `< 0x20` test.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

}  // namespace text
