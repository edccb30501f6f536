// Answers a request of the page protocol from the embedded files: the
// fallbacks of the table, the configured response headers on every response,
// the content-security policy on HTML pages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_context/config.h"
#include "app_context/embedded_assets.h"
#include "runtime/result.h"

namespace app_context {

struct PageResponse {
  int status = 200;
  std::string key;        // the table key that served ("/index.html")
  std::string mime_type;  // "text/html", ...
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The error text is "asset not found: <path>" when no fallback gives a file.
runtime::Result<PageResponse> serve_page(const EmbeddedAssets& assets,
                                         const SecurityConfig& security,
                                         std::string_view url_path);

// Media type by file extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view key);

}  // namespace app_context
