// The `videoproxy` URI scheme: the interface plays remote media through the
// application, which fetches it with a desktop browser's headers.
//
// `register_proxy_url` stores a remote URL under a token in the
// `ProxyUrlMap`; the interface then uses "videoproxy://localhost/<token>".
// Each request is looked up by token and fetched with the caller's byte range
// (http and https only, at most 10 redirects, connect and read time-outs).
// The answer carries the upstream status, its content headers and
// "Accept-Ranges: bytes", and its body is streamed: at most `buffer_bytes`
// wait for the web view at any time, so a whole video is never held in
// memory. The first `prefetch_bytes` are gathered before answering, so a
// transfer that breaks that early still answers 502 "Read Error: ...".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shell/scheme.h"

namespace app_core {

struct ProxyUrlMap;

struct VideoProxyOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // No byte from upstream for this long ends the transfer.
  std::chrono::milliseconds read_timeout{30'000};
  // The web view neither reads nor drops the body for this long: the
  // transfer ends (the stream stops).
  std::chrono::milliseconds consumer_timeout{300'000};
  std::size_t buffer_bytes = 2u << 20;
  std::size_t prefetch_bytes = 64u << 10;
  long max_redirects = 10;
  // Sent as "Origin", and with a "/" after it as "Referer".
  std::string origin = "https://www.youtube.com";
};

inline constexpr std::string_view kProxyUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// The token of a scheme URI: its path without the leading slashes (no
// percent-decoding; host, query and fragment ignored).
std::string videoproxy_token(std::string_view uri);
// Printable ASCII (tab allowed): the only header values passed on.
bool is_printable_header_value(std::string_view value);
// At most `max_bytes` of UTF-8 text, cut back to a character boundary.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// "206 Partial Content".
std::string status_with_reason(long status);

// Answers one scheme request through `responder`, exactly once. The lookup
// runs on the calling thread; the transfer runs on the stream pool.
void videoproxy_protocol_handler(const std::shared_ptr<ProxyUrlMap>& map, shell::SchemeRequest request,
                                 shell::SchemeResponder responder, const VideoProxyOptions& options = {});
// The handler registered for the scheme: holds the map and returns at once.
shell::SchemeHandler videoproxy_protocol_closure(std::shared_ptr<ProxyUrlMap> map, VideoProxyOptions options = {});

}  // namespace app_core
