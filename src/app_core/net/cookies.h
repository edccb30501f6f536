// Saved sign-in cookies as a Cookie request header.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace app_core::net {

// The folder "cookies" inside the application-data folder (not created).
std::filesystem::path cookies_dir(const shell::App& app);
// The platform's Netscape cookie file: "<folder>/<platform>.txt".
std::filesystem::path platform_cookie_file(const std::filesystem::path& folder, std::string_view platform);

// The Cookie header value for a request to `host` from a Netscape cookie
// file: "name=value" pairs joined by "; " in file order, from every line of
// seven tab-separated fields (comments and blank lines skipped, "#HttpOnly_"
// lines read as the cookies they are, a CR before the LF dropped) whose
// domain, without a leading ".", is `host` itself or a parent of it on a
// label boundary that still has an inner dot (".example.com" goes to
// "api.example.com", never to "badexample.com"; "com" goes nowhere), and
// whose name and value are not empty. Flags, path, secure and expiry are
// not looked at. (`netscape::cookie_header_for_domain`.)
std::string cookie_header_for_domain(std::string_view file_text, std::string_view host);

}  // namespace app_core::net
