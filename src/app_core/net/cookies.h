// Saved sign-in cookies as a Cookie request header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::net {

// The folder "cookies" inside the application-data folder (not created).
std::filesystem::path cookies_dir(const shell::App& app);
// The platform's Netscape cookie file: "<folder>/<platform>.txt".
std::filesystem::path platform_cookie_file(const std::filesystem::path& folder, std::string_view platform);

// A saved sign-in is a few kilobytes; anything past this is no cookie file.
inline constexpr std::size_t kMaxCookieFileBytes = 16u << 20;

// The text of a cookie file, for every reader of one: a regular file (or a
// link to one) of at most kMaxCookieFileBytes, in UTF-8. A FIFO is refused
// rather than waited on, a device (a link to /dev/zero) rather than read
// without end, and a longer file before a byte of it is read. The file is
// the user's sign-in: whatever it is, it is left where and as it is. Errors
// read "Failed to read cookies file: <why>".
runtime::Result<std::string> read_cookie_file(const std::filesystem::path& path);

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
