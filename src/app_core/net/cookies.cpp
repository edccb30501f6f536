/*
 * Finds and reads saved cookie files, and leaves the choice of cookies for a host to the netscape
 * parser.
 */
#include "app_core/net/cookies.h"

#include <cerrno>
#include <cstring>

#include "app_core/netscape_cookies.h"
#include "platform/regular_file.h"
#include "text/utf8.h"

namespace app_core::net {

std::filesystem::path cookies_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  return (data ? *data : std::filesystem::path()) / "cookies";
}

std::filesystem::path platform_cookie_file(const std::filesystem::path& folder, std::string_view platform) {
  return folder / (std::string(platform) + ".txt");
}

// The checks run from the file's kind to its content, and the first that applies gives the reason;
// the bytes are looked at only when the read reported no problem.
runtime::Result<std::string> read_cookie_file(const std::filesystem::path& path) {
  platform::WholeFile file = platform::read_regular_file(path, kMaxCookieFileBytes);
  std::string problem;
  if (file.not_regular) problem = std::string(platform::kNotRegularFileText);
  else if (file.too_large) problem = std::strerror(EFBIG);
  else if (file.error) problem = std::strerror(file.error);
  else if (!text::utf8::is_valid(file.bytes)) problem = "stream did not contain valid UTF-8";
  if (!problem.empty()) return runtime::Err("Failed to read cookies file: " + problem);
  return std::move(file.bytes);
}

std::string cookie_header_for_domain(std::string_view text, std::string_view host) {
  return netscape::cookie_header_for_domain(text, host);
}

}  // namespace app_core::net
