// The interface's reads of public web text: a feed or page at any public
// HTTPS address, YouTube channel pages and feeds, and the Bilibili web API
// (optionally with the saved Bilibili sign-in). Each makes one GET and answers
// the body decoded to text, unparsed.
#pragma once

#include <optional>
#include <string>

#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::net {

// Text over this many UTF-8 bytes is refused (feeds and YouTube pages).
inline constexpr std::size_t kPublicTextLimit = 4 * 1024 * 1024;

// Command "public_feed_get" (key `url`).
runtime::Result<std::string> public_feed_get(const std::string& url);
// Command "youtube_public_get" (key `url`).
runtime::Result<std::string> youtube_public_get(const std::string& url);
// Command "bilibili_api_get" (keys `url`, `withCookies`).
runtime::Result<std::string> bilibili_api_get(const shell::App& app, const std::string& url,
                                              std::optional<bool> with_cookies);

}  // namespace app_core::net
