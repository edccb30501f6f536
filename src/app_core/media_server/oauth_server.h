// The sign-in callback server: a one-shot listener on 127.0.0.1 and ::1 that
// receives the browser's return from the identity provider.
//
// It binds the first port of a list (8000..8005) free on both addresses (its
// page names "localhost", which a browser may try on either) and serves, on one
// thread of its own, up to `max_connections` at once: every request gets the
// branded landing page with a small script in its head that reports the
// page's full address (query and fragment included) back to "/cb" in a
// "Full-Url" header. That report is the callback: the listener hands the
// address on, stops and frees its port. Nothing else stops it but an empty
// report from one of the user's own programs, a cancel of its port or the
// end of the process: a request for "/exit", a report from a foreign page,
// and any report another local user's program sends (answered 403, whatever
// it carries) do not. A request whose Host is not one of its own
// names (127.0.0.1, localhost, [::1] with its port) is answered 421 before
// anything else is looked at.
//
// A peer that sends its head slowly or not at all is dropped after
// `read_timeout`, and holds no one else up meanwhile. When all places are
// taken, a new connection takes the place of the oldest that has sent
// nothing (else of the oldest of all), so connections another local
// program holds or keeps opening never keep the browser's report out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace shell {
class App;
class Window;
struct Plugin;
}  // namespace shell

namespace app_core::media_server {

inline constexpr std::string_view kOAuthTarget = "app_core::oauth";

struct OAuthListenerConfig {
  std::vector<unsigned short> ports = {8000, 8001, 8002, 8003, 8004, 8005};
  std::string page;  // answered to every request, with the reporting script
  std::chrono::milliseconds read_timeout{5000};
  std::size_t max_head_bytes = 16u << 10;
  std::size_t max_connections = 16;
};

// Called once, on the listener's thread, with a non-empty reported address.
using OAuthCallback = std::function<void(std::string url)>;

// Binds and starts the thread; gives the bound port. The error is the
// system's text for the last port tried.
runtime::Result<unsigned short> start_oauth_listener(OAuthListenerConfig config, OAuthCallback callback);
// Stops the listener on `port`; false when none runs there.
bool cancel_oauth_listener(unsigned short port);

// The branded landing page that sends the browser on to the deep link.
std::string login_success_page(std::string_view brand_name, std::string_view deep_link_prefix);

// The page with the reporting script aimed at http://<host>:<port>/cb placed
// after every "<head>".
std::string page_with_reporting_script(std::string_view page, std::string_view host, unsigned short port);

// The shell's "oauth" plug-in with its "cancel" command ({"port": n}):
// stops the listener on that port; rejects a port where none listens.
shell::Plugin oauth_plugin();

// The command: starts a listener with the build's brand, whose callback
// emits "oauth-callback" to every window. Gives the port, or
// "Failed to start OAuth server: <system text>".
runtime::Result<std::uint16_t> start_oauth_server(const shell::App& app, shell::Window window);

}  // namespace app_core::media_server
