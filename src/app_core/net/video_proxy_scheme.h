// The `videoproxy` URI scheme: the interface plays remote media through the
// application, which fetches it with a desktop browser's headers.
//
// `register_proxy_url` stores a remote URL under a token in the
// `ProxyUrlMap`; the interface then uses "videoproxy://localhost/<token>".
// Each request is looked up by token and fetched with the caller's byte range
// through the shared HTTP client, so its routes (VELMORA_CONNECT_TO), CA
// bundle and redirect rules hold here as for every other request (http and
// https only, at most 10 redirects), with the connect and read time-outs
// below. The answer carries the upstream status, its content headers and
// "Accept-Ranges: bytes", and its body is streamed: each read of the body
// fetches its chunk from the connection on the reader's thread
// (`net::BodyStream`), so a whole video is never held in memory and a paused
// player holds no thread. The first `prefetch_bytes` are gathered before
// answering, so a transfer that breaks that early still answers 502
// "Read Error: ...".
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
  // No byte from upstream for this long, while the body is being read, ends
  // the transfer.
  std::chrono::milliseconds read_timeout{30'000};
  std::size_t prefetch_bytes = 64u << 10;
  // Sent as "Origin", and with a "/" after it as "Referer".
  std::string origin = "https://www.youtube.com";
};

inline constexpr std::string_view kProxyUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Answers one scheme request through `responder`, exactly once. The lookup
// runs on the calling thread; the transfer up to the answer runs on the
// stream pool.
void videoproxy_protocol_handler(const std::shared_ptr<ProxyUrlMap>& map, shell::SchemeRequest request,
                                 shell::SchemeResponder responder, const VideoProxyOptions& options = {});
// The handler registered for the scheme: holds the map and returns at once.
shell::SchemeHandler videoproxy_protocol_closure(std::shared_ptr<ProxyUrlMap> map, VideoProxyOptions options = {});

}  // namespace app_core
