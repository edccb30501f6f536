// Short-link and share-link expansion: follow the link from this machine and
// answer where the chain of redirects ended. A Xiaohongshu login page that
// hides a note is unwrapped to the note's address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_core/net/url.h"
#include "runtime/result.h"

namespace app_core::net {

inline constexpr std::string_view kShortLinkUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/110.0.0.0 Safari/537.36";

// Command "expand_short_url" (key `url`): the expanded URL, or
// "Failed to expand short url: <the client's description>".
runtime::Result<std::string> expand_short_url(const std::string& url);

// The answer from the end of a chain: the final URL and its Location.
std::string normalize_expanded_url(std::string_view final_url, const std::optional<std::string>& location);
// The note address hidden in a Xiaohongshu login URL, on the site's base URL.
std::optional<Url> unwrap_xiaohongshu_login_redirect(const Url& url);

}  // namespace app_core::net
