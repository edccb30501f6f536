// The head of an HTTP/1.x request, read from the bytes that arrived so far.
//
// Both loopback servers use it: the head may come in any number of pieces,
// and header names compare without letter case. Lines end with CR LF; a bare
// LF is accepted too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_core::media_server {

struct RequestHead {
  std::string method;
  std::string target;  // as sent: "/video/<token>?x"
  int version_minor = 1;  // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, its name compared without letter case.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many headers carry the name.
  std::size_t count(std::string_view name) const;
  // The target's path: up to the first "?" or "#".
  std::string_view path() const;
};

struct HeadParse {
  enum class State { Incomplete, Complete, Invalid };
  State state = State::Incomplete;
  RequestHead head;
  std::size_t consumed = 0;  // bytes of the head, blank line included
};

// Looks for a complete head at the start of `bytes`. Leading blank lines are
// skipped (RFC 9112 §2.2). Invalid: a malformed request line, an HTTP
// version other than 1.x, a header line without a name and colon, or a
// blank or control character in a name.
HeadParse parse_request_head(std::string_view bytes);

// Whether the request names the loopback listener on `port` that received
// it (`platform::is_own_loopback_host`): one Host of ours. A head without a
// Host is taken, since no browser sends one and any local program could
// write our name anyway; two Hosts are refused.
bool names_loopback_listener(const RequestHead& head, std::uint16_t port);

// Whether the browser marks the request as a part of another page (a frame,
// an image, a script, a fetch) rather than the navigation of a window to
// it: a `Sec-Fetch-Dest` other than "document" or a `Sec-Fetch-Mode` other
// than "navigate". A request without them (an older browser, a program) is
// not one.
bool is_browser_subresource(const RequestHead& head);

}  // namespace app_core::media_server
