// The platforms' saved sign-ins: one Netscape cookie file per platform id,
// "<id>.txt" in the folder "cookies" of the application-data folder.
//
// Every write goes through a temporary file in the same folder that is
// flushed and renamed over the old file, with mode 0600 in a 0700 folder, so
// a reader never sees half a file and a failed write leaves the old one. A
// file keeps only the platform's own cookies (lines of other sites are left
// out, domains compared on label boundaries).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/yt_dlp/context.h"
#include "runtime/result.h"
#include "shell/cookies.h"

namespace shell {
class App;
}

namespace app_core::cookies {

namespace fs = std::filesystem;

// The cookie folder, or "Failed to get app data directory".
runtime::Result<fs::path> get_cookies_dir(const shell::App& app);
// Creates the folder (and its parents) and narrows it to 0700.
runtime::Result<void> ensure_cookies_dir(const fs::path& dir);

// The program's own file text for cookies read from a web view: the three
// header lines, then one line per cookie, joined by "\n", no final line end.
std::string render_cookie_file(std::string_view platform, const std::vector<shell::WebviewCookie>& cookies);

// `text` with the cookie lines of other sites left out (the platform's
// kept sites; a platform without rules keeps everything).
std::string platform_cookie_text(std::string_view platform, std::string_view text);

// `text` as a file yt-dlp reads: it refuses a cookie file whose first line
// is not its header ("# Netscape HTTP Cookie File", or "# HTTP Cookie
// File"), so text pasted without one gets "# Netscape HTTP Cookie File" as
// a line of its own in front. Text that has the header, and blank text (no
// sign-in at all), come back as they are.
std::string with_cookie_file_header(std::string_view text);

// Replaces the platform's file with `text` (already the file's content;
// the header is added when missing), creating the folder; answers the path. Errors: "Failed to create cookies
// directory: " or "Failed to write cookies file: " with the system's text.
runtime::Result<fs::path> write_platform_cookie_text(const shell::App& app, std::string_view platform,
                                                     std::string_view text);
// Reads a cookie file (`net::read_cookie_file`: a bounded regular file in
// UTF-8, never a FIFO or a device); "Failed to read cookies file: " on failure.
runtime::Result<std::string> read_cookie_file(const fs::path& path);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

// ---- commands ----
runtime::Result<std::vector<std::string>> list_saved_cookies(const yt_dlp::YtdlpContext& ctx);
runtime::Result<std::string> save_website_cookies(const shell::App& app, const std::string& platform,
                                                  const std::string& cookies);
runtime::Result<std::optional<std::string>> get_cookies_file_path(const shell::App& app,
                                                                  const std::string& platform);
runtime::Result<void> delete_website_cookies(const shell::App& app, const std::string& platform);
runtime::Result<std::string> save_webview_cookies(const shell::App& app, const std::string& platform,
                                                  const std::string& cookies, const std::string& domain);

}  // namespace app_core::cookies
