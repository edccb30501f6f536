// Whether a platform's saved cookies still sign the user in. For YouTube and
// Bilibili the cookies are tested in the text and then the site is asked
// once (8 s at most); for every other platform a non-blank text counts as
// signed in. The check leans towards signed in: only positive signs of a
// signed-out session answer false; a site that cannot be asked, or answers
// something unreadable, answers true.
//
// BLOCKING: the site request waits on this thread; run on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::cookies {

// The check of a cookie text for a platform (no file involved).
bool validate_cookie_text(std::string_view platform, std::string_view text);
bool validate_youtube_cookies(std::string_view text);
bool validate_bilibili_cookies(std::string_view text);

// Whether `text` is a whole cookie file as yt-dlp writes one: its first
// line the Netscape header, every line complete (it ends with a line end)
// and every line that is no comment nor blank a cookie of seven fields.
// The error says which line is not.
runtime::Result<void> check_whole_cookie_file(std::string_view text);

// The check of the platform's saved file: false when there is none or it is
// blank; "Failed to read cookies file: " when it cannot be read as UTF-8.
runtime::Result<bool> validate_platform_login(const shell::App& app, std::string_view platform);

// Command: the same, for a checked platform id.
runtime::Result<bool> validate_platform_cookies(const shell::App& app, const std::string& platform);

}  // namespace app_core::cookies
