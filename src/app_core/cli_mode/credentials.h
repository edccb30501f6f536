// The credentials of a `velm` run and the headers they become, and the one
// key of the desktop settings file the command line writes.
//
// Sources, first hit wins: VELM_API_TOKEN (set, valid UTF-8, not empty;
// taken unchanged), then the settings file (paths.h): "VelmoraApiToken" when
// a non-empty string, then "VelmoraApp", a string holding a JSON object with
// a string "access_token" (and "refresh_token", empty when missing).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "app_core/net/client.h"
#include "runtime/result.h"

namespace app_core::cli_mode {

struct ApiToken {
  std::string token;
  friend bool operator==(const ApiToken&, const ApiToken&) = default;
};
struct DesktopSession {
  std::string access_token;
  std::string refresh_token;  // empty when the session has none
  friend bool operator==(const DesktopSession&, const DesktopSession&) = default;
};
struct NoAuth {
  friend bool operator==(const NoAuth&, const NoAuth&) = default;
};
using ApiAuth = std::variant<ApiToken, DesktopSession, NoAuth>;

// Never fails and prints nothing: an unusable source is skipped.
ApiAuth resolve_api_auth();
// The settings-file part alone, from the file's text.
ApiAuth api_auth_from_settings_text(std::string_view text);

// Appends "x-client-type: velm-cli" and the credential headers of `auth`
// ("x-api-token", or "x-access-token" then "x-refresh-token").
void apply_auth_headers(net::Headers& headers, const ApiAuth& auth);

// Why `auth` cannot be sent in request headers (a line break or another
// control character in a token), naming where it came from
// (VELM_API_TOKEN or the settings file) and never the token itself; nothing
// when it can. Flows ask before any connection.
std::optional<std::string> auth_header_problem(const ApiAuth& auth);

// Stores `token` under "VelmoraApiToken" of the settings file: under the
// settings store's lock, keeping every other key and its order, through a
// temporary file and a rename, mode 0600. A file that exists but cannot be
// read or holds no JSON object is refused and left untouched. Error texts
// never hold the token.
runtime::Result<void> save_api_token(std::string_view token);

// A token as it may be shown: "****" up to 15 characters; else the first
// and last four characters around "..." (characters, not bytes).
std::string mask_token(std::string_view token);

// The block `auth check` prints on standard error when no credentials exist.
void print_no_auth_help(std::ostream& err);
// How to use a token given to `auth set-token` (stores nothing); returns 0.
int print_token_env_help(std::string_view token, std::ostream& out);

}  // namespace app_core::cli_mode
