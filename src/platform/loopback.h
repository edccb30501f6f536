// Loopback listeners and clients on a machine other users share.
//
// Any local user may listen on a free loopback port, and a page in the
// user's own browser may reach ours under a name of its own (a DNS name
// rebound to 127.0.0.1). So a listener answers only requests that name it,
// a listener whose page says "localhost" holds that port on both addresses
// the name may lead to, a listener that hands out or takes what is the
// user's answers the user's own programs only, and a client makes sure the
// socket it talks to is the user's before it sends anything of the user's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// Whether a request's Host value names a loopback listener on `port`:
// "127.0.0.1", "localhost" (any letter case) or "[::1]", followed by ":" and
// the port, or the name alone. A browser always writes a port that is not
// the scheme's default, so no page can make it send the bare name to ours;
// a request without a Host (no browser sends one) is the caller's to judge.
bool is_own_loopback_host(std::string_view host, std::uint16_t port);

// Whether `origin` is "http://" followed by one of those names and ":port".
bool is_own_loopback_origin(std::string_view origin, std::uint16_t port);

// Listening sockets on 127.0.0.1 and ::1 at one port.
struct LoopbackListeners {
  std::vector<int> fds;  // non-blocking, close-on-exec; the caller closes them
  std::uint16_t port = 0;
  int error = 0;  // when `fds` is empty: errno of the last failed attempt
};

// Listens on the first port of `ports` where it can hold 127.0.0.1 and, with
// `also_ipv6`, ::1 too (skipped only where the machine has no IPv6 loopback):
// a port whose other address someone else holds is passed over, since a
// browser that tries that address first for "localhost" would hand them the
// request. SO_REUSEADDR, so a port in TIME_WAIT from our last use is taken
// again (a live listener of another program still refuses the bind).
LoopbackListeners listen_on_loopback(const std::vector<std::uint16_t>& ports, bool also_ipv6 = true);

enum class LoopbackOwner {
  None,   // nobody listens there
  Own,    // every listener that could take the connection is this user's
  Other,  // one of them belongs to another user
  Unknown,  // the system's table of sockets cannot be read
};

// Who would take a connection to 127.0.0.1:`port` (`family` AF_INET) or
// [::1]:`port` (AF_INET6): the listening sockets (state LISTEN) on that port
// bound to that address or to a wildcard, with their owners, read from
// the kernel's socket diagnostics (netlink sock_diag; /proc/net/tcp and tcp6
// where those are refused) and compared with the effective user.
// An IPv6 "::" of another user counts for 127.0.0.1 only when no IPv4
// listener of ours holds the port (beside one it can only be IPv6-only,
// which the table does not say). Asked after connecting, the answer covers the socket the connection went
// to: a connection stays with the listener that took it.
LoopbackOwner loopback_listener_owner(int family, std::uint16_t port);

// Whether `address` (text: "127.0.0.5", "::1", "::ffff:127.0.0.1") is a
// loopback address, where any local user may listen.
bool is_loopback_address(std::string_view address);

// The same question for a connection to loopback `address` (in text) and
// `port`: for an IPv4 address other than 127.0.0.1 the listeners bound to it
// or a wildcard. None for an address that is not a loopback one.
LoopbackOwner loopback_listener_owner_at(std::string_view address, std::uint16_t port);

// Who made the other end of the accepted loopback connection `fd`: the
// owner of the connecting program's socket (its row in /proc/net/tcp or
// tcp6 shows the connection's two ends the other way round). None when the
// peer has gone already or is no socket of this machine.
LoopbackOwner loopback_peer_owner(int fd);

}  // namespace platform
