// Signing in to a video site inside the application: the login window
// ("login-<platform>", the site's sign-in page), the reads of its web view's
// cookie store, the tests that show a finished sign-in, the save of those
// cookies as the platform's cookie file (only when the site confirms them),
// the login watcher and the event "platform-login-status".
//
// BLOCKING: the commands and `persist_login_cookies` wait (settle pauses,
// the site's login check); they run on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "shell/cookies.h"
#include "shell/window.h"

namespace shell {
class App;
}

namespace app_core::cookies {

inline constexpr std::string_view kLoginStatusEvent = "platform-login-status";
inline constexpr std::string_view kNoCookies = "IN_APP_NO_COOKIES";
inline constexpr std::string_view kWindowNotFound = "LOGIN_WINDOW_NOT_FOUND";
inline constexpr std::string_view kWindowVanished = "LOGIN_WINDOW_VANISHED";

std::string login_window_label(std::string_view platform);

bool has_critical_login_cookie(const std::vector<shell::WebviewCookie>& cookies, std::string_view platform);
bool is_login_complete(const std::vector<shell::WebviewCookie>& cookies, std::string_view platform);

struct CollectedCookies {
  std::vector<shell::WebviewCookie> cookies;
  bool store_read = false;  // the read of the whole store succeeded
};
// Every cookie of the window's store plus those it gives for the platform's
// addresses and `login_url`, sorted by name then domain, one per pair.
CollectedCookies collect_cookies(const shell::Window& window, std::string_view platform, const std::string& login_url);
// Up to `attempts` reads, pausing between them, until a finished sign-in.
CollectedCookies collect_cookies_with_retry(const shell::Window& window, std::string_view platform,
                                            const std::string& login_url, unsigned attempts);

// Keeps the platform's cookies, asks the site whether they sign the user in
// and only then replaces the platform's file; answers its path. A refused
// or failed save leaves the earlier file as it was.
runtime::Result<std::string> persist_login_cookies(const shell::App& app, std::string_view platform,
                                                   const std::vector<shell::WebviewCookie>& cookies);

void emit_platform_login_status(const shell::App& app, std::string_view platform, std::string_view status,
                                const std::optional<std::string>& path);
// Unminimise, show, on top, focus, not on top, focus; failures ignored.
void bring_window_to_front(const shell::Window& window);
shell::WindowConfig build_login_window(std::string_view platform, const std::string& page);

// Starts the platform's login watcher unless one runs.
void spawn_login_watcher(const shell::App& app, const std::string& platform);

// ---- commands ----
runtime::Result<void> create_login_window(const shell::App& app, const std::string& platform);
void close_login_window(const shell::App& app, const std::string& platform);
runtime::Result<std::string> extract_cookies_from_window(const shell::App& app, const std::string& platform);

}  // namespace app_core::cookies
