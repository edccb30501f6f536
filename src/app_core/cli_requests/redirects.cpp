#include "app_core/cli_requests/redirects.h"

#include <algorithm>

#include "app_core/net/client_rules.h"
#include "text/ascii.h"

namespace app_core::cli_requests {

net::RedirectPolicy velm_redirect_policy() {
  return [](int, const net::Url&, const std::vector<std::string>&) {
    return net::RedirectDecision{net::RedirectAction::Stop, {}};
  };
}

tl::expected<net::Response, net::Error> fetch_following(const net::Client& client, net::Request request) {
  std::vector<std::string> chain;
  for (int hops = 0;; ++hops) {
    auto response = client.fetch(request);
    if (!response) return response;
    chain.push_back(response->url);
    const auto location = response->header("location");
    const auto from = net::Url::parse(response->url);
    std::optional<net::Url> to;
    if (net::is_redirect_status(response->status) && location && from) to = net::Url::resolve(*from, *location);
    if (!to) {
      response->chain = std::move(chain);
      return response;
    }
    if (hops + 1 > kMaxRedirects)
      return tl::unexpected(net::Error{net::ErrorKind::Redirect, "error following redirect: too many redirects", false});
    net::Method method = request.method;
    net::Headers headers = std::move(request.headers);
    net::carry_across_redirect(response->status, *from, *to, method, request, headers);
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const net::Header& h) { return text::ascii_iequals(h.name, "referer"); }),
                  headers.end());
    request.method = method;
    request.headers = std::move(headers);
    request.url = to->serialize();
  }
}

}  // namespace app_core::cli_requests
