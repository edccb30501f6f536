// Which page origins may read local media across origins.
//
// The interface's own pages (and the development server) are trusted: their
// origin is echoed with credentials allowed, as the web view's media and
// fetch requests expect. Any other origin gets no Access-Control-Allow-Origin
// at all, so a foreign page can still play a URL in a media element (which
// needs no CORS) but can never read the bytes, with or without credentials.
// A request without an Origin (not a cross-origin request) gets the
// development server's origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_core::media_server {

inline constexpr std::string_view kDefaultPageOrigin = "http://localhost:3000";

// The origin to echo, or nothing for an untrusted one. A value that is not
// printable ASCII counts as absent.
std::optional<std::string> allowed_origin(std::optional<std::string_view> origin,
                                          const std::vector<std::string>& trusted);

}  // namespace app_core::media_server
