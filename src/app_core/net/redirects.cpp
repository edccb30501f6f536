// The client's redirect rules: which answers are redirects, whether a chain
// follows one, and what the next hop sends.
#include "app_core/net/client.h"

#include <algorithm>

#include "app_core/net/client_rules.h"
#include "text/ascii.h"
#include "text/link_redaction.h"

namespace app_core::net {

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

tl::expected<bool, Error> follow_redirect(const ClientOptions& options, int status, const Url& target,
                                          const std::vector<std::string>& so_far) {
  if (!target.is_http())
    return tl::unexpected(make_error(ErrorKind::Redirect, "error following redirect: URL scheme is not allowed"));
  if (so_far.size() > static_cast<std::size_t>(options.max_redirects))
    return tl::unexpected(make_error(ErrorKind::Redirect, "error following redirect: too many redirects"));
  RedirectDecision d = options.redirect_policy ? options.redirect_policy(status, target, so_far) : RedirectDecision{};
  if (d.action == RedirectAction::Refuse)
    return tl::unexpected(make_error(ErrorKind::Redirect, "error following redirect: " + d.reason));
  return d.action == RedirectAction::Follow;
}

void carry_across_redirect(int status, const Url& from, const Url& to, Method& method, Request& request,
                           Headers& headers) {
  bool host_changed = to.host() != from.host() || to.port_or_default() != from.port_or_default();
  if (status == 303 && method != Method::Head) method = Method::Get;
  if ((status == 301 || status == 302) && method == Method::Post) method = Method::Get;
  if (method == Method::Get || method == Method::Head) {
    request.body.clear();
    request.body_file.clear();
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const Header& h) {
                                   return text::ascii_iequals(h.name, "content-length") || text::ascii_iequals(h.name, "content-type");
                                 }),
                  headers.end());
  }
  if (host_changed)
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const Header& h) { return is_credential_header(h.name); }),
                  headers.end());
  headers.erase(std::remove_if(headers.begin(), headers.end(), [](const Header& h) { return text::ascii_iequals(h.name, "referer"); }),
                headers.end());
  if (!request.send_referer || (from.scheme() == "https" && to.scheme() == "http")) return;
  // A signed address is a credential: it never goes to the next host.
  std::string referer = from.without_credentials_and_fragment();
  if (!text::link_has_secret(referer)) headers.push_back({"Referer", std::move(referer)});
}

}  // namespace app_core::net
