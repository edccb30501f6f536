// `velm`'s requests carry the headers velm names and nothing else, across
// redirects too. Its client follows a redirect as the system's client does
// (the method and body change as they always change; on another origin only
// the headers that shape the answer and velm's x-client-type mark follow,
// the credentials headers never), but no hop carries a Referer: it would give
// another host the first address, or its origin.
//
//   net::ClientOptions options;
//   options.max_redirects = kMaxRedirects;
//   net::Client client(std::move(options));
//   auto response = fetch_following(client, request);  // blocks
#pragma once

#include "app_core/net/client.h"

namespace app_core::cli_requests {

// At most this many redirects, as the system's client allows.
inline constexpr int kMaxRedirects = 10;

// Sends `request` through `client`, following its redirects without a
// Referer. BLOCKING.
tl::expected<net::Response, net::Error> fetch_following(const net::Client& client, net::Request request);

}  // namespace app_core::cli_requests
