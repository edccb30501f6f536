#include "app_core/cli_requests/redirects.h"

namespace app_core::cli_requests {

tl::expected<net::Response, net::Error> fetch_following(const net::Client& client, net::Request request) {
  request.send_referer = false;
  // Which program asks is no secret; the service's tokens stay behind.
  request.cross_origin_headers.push_back("x-client-type");
  return client.fetch(request);
}

}  // namespace app_core::cli_requests
