#include "app_core/net/cookies.h"

#include "app_core/netscape_cookies.h"

namespace app_core::net {

std::filesystem::path cookies_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  return (data ? *data : std::filesystem::path()) / "cookies";
}

std::filesystem::path platform_cookie_file(const std::filesystem::path& folder, std::string_view platform) {
  return folder / (std::string(platform) + ".txt");
}

std::string cookie_header_for_domain(std::string_view text, std::string_view host) {
  return netscape::cookie_header_for_domain(text, host);
}

}  // namespace app_core::net
