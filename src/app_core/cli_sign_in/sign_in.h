// `velm auth login`: the browser sign-in by authorisation code.
//
//   bind the callback listener (8000..8005) -> open the authorise page in the
//   browser -> wait for the callback (300 s) -> exchange the code for an API
//   token -> save it -> answer the browser with the outcome
//
// With PKCE (the default) the authorise address carries an S256
// "code_challenge" and the token request its "code_verifier", so a code
// caught by another local program is worthless without the verifier.
//
// BLOCKING: `run_sign_in` and `report_token_probe` block the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app_core/cli_sign_in/callback_listener.h"
#include "app_core/net/client.h"
#include "platform/opener.h"
#include "runtime/result.h"

namespace app_core::cli_sign_in {

// How long the opener is watched before the wait for the callback begins:
// one that fails by then has its failure and the address shown at once.
inline constexpr std::chrono::seconds kOpenerVerdictWait{5};

struct SignInSettings {
  std::string web_origin;                 // the service's web site, no trailing "/"
  std::string client_id = "velmora-desktop";
  std::string redirect_host = "localhost";  // or "127.0.0.1" where the service accepts it
  bool pkce = true;
  std::chrono::milliseconds wait{300000};
  std::chrono::milliseconds opener_wait = kOpenerVerdictWait;
  ListenerSettings listener;
};

// VELMORA_SIGN_IN_REDIRECT_HOST ("localhost" or "127.0.0.1"),
// VELMORA_SIGN_IN_PKCE ("0" turns it off) and VELMORA_SIGN_IN_WAIT_SECONDS;
// the caller sets the web origin.
SignInSettings sign_in_settings_from_environment();

// Percent-encoding that keeps A-Z a-z 0-9 "-" "." "_" "~".
std::string percent_encode(std::string_view text);

// A random UUID version 4, lower case with hyphens.
std::string new_state();

struct Pkce {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // base64url of its SHA-256
};
Pkce new_pkce();
std::string pkce_challenge(std::string_view verifier);

std::string authorize_url(const SignInSettings& s, std::string_view redirect_uri, std::string_view state,
                          const std::optional<Pkce>& pkce);

// POST <origin>/api/auth/token; the token, or the message to print (already
// in its final form, beginning with "\n").
runtime::Result<std::string> exchange_code(const net::Client& client, const SignInSettings& s, std::string_view code,
                                           std::string_view redirect_uri, const std::optional<Pkce>& pkce);

// Opens a URL in the browser and watches the opener for `wait`. When it
// cannot start or fails by then, prints the reason and the address for
// manual use; otherwise prints the address too ("If the browser did not
// open, visit this URL:"), since an opener that exits 0 may have opened
// nothing. An opener still running comes back, to be watched on; it is
// never ended (it may be the browser).
std::optional<platform::StartedOpener> open_in_browser(const std::string& url, std::chrono::milliseconds wait,
                                                       std::ostream& err);

// A wait as the time-out message says it: "5 minutes", "1 minute",
// "90 seconds", "1 second".
std::string wait_text(std::chrono::milliseconds wait);

struct SignInIo {
  // Default: `open_in_browser`, and an opener that fails later during the
  // wait has the address shown then.
  std::function<runtime::Result<void>(const std::string& url)> open_browser;
  std::function<runtime::Result<void>(const std::string& token)> save_token;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// The whole login; gives the exit code.
int run_sign_in(const SignInSettings& s, const net::Client& client, const SignInIo& io);

// The probe of `velm auth check` for an API token: GET <base>/v1/summarize
// with a placeholder link and the given credential headers; prints the
// "Status: " line and gives the exit code. Only the status is read.
int report_token_probe(const net::Client& client, std::string_view api_base, const net::Headers& auth_headers,
                       std::ostream& out);
// The line for a probe's outcome (nullopt: no answer at all) and its code.
struct ProbeVerdict {
  std::string line;
  int exit_code = 1;
};
ProbeVerdict probe_verdict(std::optional<int> status);

// `velm auth set-token -`: the token from standard input (its first line,
// without the line end and surrounding blanks), so it stays out of the
// process list and the shell's history.
runtime::Result<std::string> read_token_from(std::istream& in);

}  // namespace app_core::cli_sign_in
