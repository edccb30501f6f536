// Inside the HTTP client: the header and redirect rules it applies around
// each transfer. Only the client's own files in this folder include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/net/client.h"
#include "app_core/net/url.h"
#include "runtime/result.h"

namespace app_core::net {

inline Error make_error(ErrorKind kind, std::string message, bool after_head = false) {
  return Error{kind, std::move(message), after_head};
}

// ---- headers (headers.cpp) ----

struct StatusLine {
  int status = 0;
  std::string reason;
};
// "HTTP/1.1 200 OK" or "HTTP/2 200"; none when no status code can be read.
std::optional<StatusLine> parse_status_line(std::string_view line);
// Header lines come with their CR LF: blanks and tabs off the front, and
// line ends too off the back.
std::string_view trim_header_space(std::string_view s);
// "Name: value" of a trimmed line; none for a line without a name.
std::optional<Header> parse_header_line(std::string_view line);

// ---- redirects (redirects.cpp) ----

// 301, 302, 303, 307 and 308: answers the client may follow (with a Location).
bool is_redirect_status(int status);
// Whether the chain follows the redirect to `target` (false: it stops and
// hands the redirect back), or the error that ends it: a target that is not
// http(s), one hop more than the client allows, or the policy's refusal.
// `so_far` holds the URLs requested in this chain.
tl::expected<bool, Error> follow_redirect(const ClientOptions& options, int status, const Url& target,
                                          const std::vector<std::string>& so_far);
// What the next hop sends after a `status` redirect from `from` to `to`:
// 303 (and 301/302 after a POST) turn into GET; a GET or HEAD drops the body
// and its headers. A change of origin (scheme, host or port) keeps only the
// headers of `Request::cross_origin_headers` (never a credential) and those
// of a body that goes along, and its Referer is `from`'s origin alone; on the
// same origin the Referer is `from` without credentials and fragment. No
// Referer goes from https to http, nor for a request that sends none. A
// request with a secret body is not taken to another origin: the error.
std::optional<Error> carry_across_redirect(int status, const Url& from, const Url& to, Method& method,
                                           Request& request, Headers& headers);

}  // namespace app_core::net
