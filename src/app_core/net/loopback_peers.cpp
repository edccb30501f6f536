/*
 * Decides from a URL alone whether its loopback listener belongs to this user. The host becomes
 * one or two numeric addresses, and the owner of the listener at each is looked up on the URL's
 * port. The first foreign or unknown owner ends the check with an error text; text that does not
 * parse raises no objection.
 */
#include "app_core/net/loopback_peers.h"

#include <vector>

#include "app_core/net/url.h"
#include "platform/loopback.h"

namespace app_core::net {
namespace {

// Brackets keep the port apart from an IPv6 address's own colons: ::1 with 8080 gives [::1]:8080.
std::string shown(std::string_view address, std::uint16_t port) {
  const std::string host =
      address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]" : std::string(address);
  return host + ":" + std::to_string(port);
}

// The loopback addresses a host names; none for any other host.
std::vector<std::string> loopback_addresses(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost")) return {"127.0.0.1", "::1"};
  if (platform::is_loopback_address(host)) return {host};
  return {};
}

}  // namespace

std::string foreign_listener_text(std::string_view address, std::uint16_t port) {
  return "error sending request: the listener at " + shown(address, port) + " is not this user's";
}

std::optional<std::string> loopback_address_refusal(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->is_http() || !parsed->host()) return std::nullopt;
  const std::vector<std::string> addresses = loopback_addresses(*parsed->host());
  if (addresses.empty()) return std::nullopt;
  const std::uint16_t port = parsed->port_or_default();
  bool any = false;
  for (const auto& address : addresses) {
    switch (platform::loopback_listener_owner_at(address, port)) {
      case platform::LoopbackOwner::Own:
        any = true;
        break;
      case platform::LoopbackOwner::None:
        break;
      case platform::LoopbackOwner::Other:
      case platform::LoopbackOwner::Unknown:
        return foreign_listener_text(address, port);
    }
  }
  if (!any) return "error sending request: nothing listens at " + shown(addresses.front(), port);
  return std::nullopt;
}

}  // namespace app_core::net
