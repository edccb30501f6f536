// Response bodies as text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// chooses the encoding and is removed; else the Content-Type's charset (WHATWG
// labels); else UTF-8. Malformed sequences become U+FFFD; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_core::net {

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// The `charset` parameter of a Content-Type value, lower-cased and unquoted.
std::optional<std::string> charset_of(std::string_view content_type);

}  // namespace app_core::net
