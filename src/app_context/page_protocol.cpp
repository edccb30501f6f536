/*
 * Builds a whole response in memory: the asset table picks a file for the path, the key that
 * answered decides the media type, and the configured headers follow, with the policy last on
 * HTML. A failed lookup leaves as an error and yields no response object.
 */
#include "app_context/page_protocol.h"

#include <fmt/core.h>

namespace app_context {

std::string_view mime_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".md", "text/markdown"},
      {".txt", "text/plain"},        {".pdf", "application/pdf"},
      {".xml", "application/xml"},   {".webmanifest", "application/manifest+json"},
      {".sh", "text/x-shellscript"}, {".ps1", "text/plain"},
  };
  // Cutting off the folders first keeps a dot in a folder name from counting as an extension:
  // "/v1.2/readme" leaves "readme", which has no dot.
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  // The table holds lower-case extensions, so ASCII capitals are folded before the comparison:
  // "Logo.PNG" gives ".png".
  for (char c : name.substr(dot)) ext += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

runtime::Result<PageResponse> serve_page(const EmbeddedAssets& assets,
                                         const SecurityConfig& security,
                                         std::string_view url_path) {
  auto found = resolve_page_request(assets, url_path);
  if (!found) return runtime::Err(fmt::format("asset not found: {}", url_path));
  PageResponse r;
  r.key = std::move(found->key);
  r.body = std::move(found->bytes);
  // Typed by the served key, since a fallback may answer a path that has another extension or
  // none.
  r.mime_type = std::string(mime_type_for(r.key));
  r.headers.emplace_back("Content-Type", r.mime_type);
  for (const auto& h : security.headers) r.headers.push_back(h);
  // This exact comparison relies on the table's bare "text/html"; a charset suffix there would
  // drop the policy from pages.
  if (r.mime_type == "text/html")
    r.headers.emplace_back("Content-Security-Policy", csp_header_value(security));
  return r;
}

}  // namespace app_context
