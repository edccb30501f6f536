// The client's redirect rules: which answers are redirects, whether a chain
// follows one, and what the next hop sends.
#include "app_core/net/client.h"

#include <algorithm>

#include "app_core/net/client_rules.h"
#include "text/ascii.h"

namespace app_core::net {

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

tl::expected<bool, Error> follow_redirect(const ClientOptions& options, int status, const Url& target,
                                          const std::vector<std::string>& so_far) {
  if (!target.is_http())
    return tl::unexpected(make_error(ErrorKind::Redirect, "error following redirect: URL scheme is not allowed"));
  // A user name or password in a Location would go out as Basic credentials
  // to the host it names, and stay in the address answered: refused as a
  // first address that holds them is.
  if (!target.username().empty() || target.password())
    return tl::unexpected(make_error(ErrorKind::Redirect,
                                     "error following redirect: URLs with a user name or password are not requested"));
  if (so_far.size() > static_cast<std::size_t>(options.max_redirects))
    return tl::unexpected(make_error(ErrorKind::Redirect, "error following redirect: too many redirects"));
  RedirectDecision d = options.redirect_policy ? options.redirect_policy(status, target, so_far) : RedirectDecision{};
  if (d.action == RedirectAction::Refuse)
    return tl::unexpected(make_error(ErrorKind::Redirect, "error following redirect: " + d.reason));
  return d.action == RedirectAction::Follow;
}

namespace {

bool named(const Header& h, std::string_view name) { return text::ascii_iequals(h.name, name); }

// What describes a body travels with it: dropped with the body, kept with it.
bool is_body_header(const Header& h) { return named(h, "content-length") || named(h, "content-type"); }

bool may_cross_origins(const Request& request, const Header& h) {
  if (is_credential_header(h.name)) return false;
  return std::any_of(request.cross_origin_headers.begin(), request.cross_origin_headers.end(),
                     [&](const std::string& name) { return named(h, name); });
}

}  // namespace

std::optional<Error> carry_across_redirect(int status, const Url& from, const Url& to, Method& method,
                                           Request& request, Headers& headers) {
  const bool same_origin = from.same_origin(to);
  if (!same_origin && request.secret_body)
    return make_error(ErrorKind::Redirect, "error following redirect: a request that carries a secret is not sent "
                                           "to another origin (" + from.origin() + " to " + to.origin() + ")");
  if (status == 303 && method != Method::Head) method = Method::Get;
  if ((status == 301 || status == 302) && method == Method::Post) method = Method::Get;
  if (method == Method::Get || method == Method::Head) {
    request.body.clear();
    request.body_file.clear();
    headers.erase(std::remove_if(headers.begin(), headers.end(), is_body_header), headers.end());
  }
  // A request's secrets stay at the origin they were given for: across a
  // change of scheme, host or port only the headers that shape the answer
  // (and those of a body that goes along) follow; credentials never do.
  if (!same_origin)
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const Header& h) { return !is_body_header(h) && !may_cross_origins(request, h); }),
                  headers.end());
  headers.erase(std::remove_if(headers.begin(), headers.end(), [](const Header& h) { return named(h, "referer"); }),
                headers.end());
  if (!request.send_referer || (from.scheme() == "https" && to.scheme() == "http")) return std::nullopt;
  // Another origin learns where the visitor came from, not what it asked
  // there: a path or query may be a signed address or a share key.
  headers.push_back({"Referer", same_origin ? from.without_credentials_and_fragment() : from.origin() + "/"});
  return std::nullopt;
}

}  // namespace app_core::net
