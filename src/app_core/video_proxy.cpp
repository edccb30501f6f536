/*
 * Cuts the token out of a URI, tests header values byte by byte and shortens text through the
 * UTF-8 helper; the functions share no state.
 */
#include "app_core/video_proxy.h"
#include "text/utf8.h"

#include <algorithm>

namespace app_core {

std::string videoproxy_token(std::string_view uri) {
  std::string_view path;
  auto sep = uri.find("://");
  if (sep != std::string_view::npos) {
    auto rest = uri.substr(sep + 3);
    auto slash = rest.find_first_of("/?#");
    path = slash == std::string_view::npos || rest[slash] != '/' ? std::string_view() : rest.substr(slash);
  } else {
    auto colon = uri.find(':');
    path = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  }
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

bool is_printable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  return std::string(text::utf8::cut_to_bytes(text, max_bytes));
}

}  // namespace app_core
