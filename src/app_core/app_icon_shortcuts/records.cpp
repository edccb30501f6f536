/*
 * Turns a directory entry into a name that can be handled as text: the raw bytes of its file name
 * pass a strict UTF-8 check and come back unchanged, or not at all.
 */
#include "app_core/app_icon_shortcuts/records.h"

#include <cstddef>
#include <string_view>

namespace app_core::app_icon_shortcuts {

namespace {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, <= U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    // lo and hi bound the second byte only; later ones take 80 to BF. E0 80 80 fails as 80 is
    // below A0, ED A0 80 as A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> dir_entry_file_name(const std::filesystem::directory_entry& entry) {
  std::string name = entry.path().filename().native();
  if (!is_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace app_core::app_icon_shortcuts
