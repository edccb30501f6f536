// Text rules of the `videoproxy` URI scheme (the scheme's handler is
// app_core/net/video_proxy_scheme.h, beside the HTTP client it fetches with),
// shared with the other schemes and the local media server.
#pragma once

#include "text/http_status.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace app_core {

// The token of a scheme URI: its path without the leading slashes (no
// percent-decoding; host, query and fragment ignored).
std::string videoproxy_token(std::string_view uri);
// Printable ASCII (tab allowed): the only header values passed on.
bool is_printable_header_value(std::string_view value);
// At most `max_bytes` of UTF-8 text, cut back to a character boundary.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace app_core
