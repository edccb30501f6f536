#include "app_core/cli_requests/redirects.h"

namespace app_core::cli_requests {

tl::expected<net::Response, net::Error> fetch_following(const net::Client& client, net::Request request) {
  request.send_referer = false;
  return client.fetch(request);
}

}  // namespace app_core::cli_requests
