// `velm`'s requests carry the headers velm names and nothing else, across
// redirects too. Its client hands every redirect back (`velm_redirect_policy`)
// and `fetch_following` follows it: the method and body change as the
// system's client changes them, the credentials headers stay behind on
// another host or port, and no Referer is added (it would give another host
// the first address whole, query included: a share key, the user's link, a
// file name).
//
//   net::ClientOptions options;
//   options.redirect_policy = velm_redirect_policy();
//   net::Client client(std::move(options));
//   auto response = fetch_following(client, request);  // blocks
#pragma once

#include "app_core/net/client.h"

namespace app_core::cli_requests {

// At most this many redirects, as the system's client allows.
inline constexpr int kMaxRedirects = 10;

// The policy of velm's client: every redirect is handed back.
net::RedirectPolicy velm_redirect_policy();

// Sends `request` through `client` (whose policy is `velm_redirect_policy`)
// and follows the redirects it hands back. BLOCKING.
tl::expected<net::Response, net::Error> fetch_following(const net::Client& client, net::Request request);

}  // namespace app_core::cli_requests
