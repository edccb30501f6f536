#include "platform/loopback.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/held_connections.h"
#include "text/ascii.h"

namespace platform {
namespace {

bool is_loopback_name(std::string_view name) {
  return name == "127.0.0.1" || name == "[::1]" || text::ascii_iequals(name, "localhost");
}

// "name:port" with our port, or the name alone when `port_optional`.
bool is_own_authority(std::string_view authority, std::uint16_t port, bool port_optional) {
  auto colon = authority.rfind(':');
  // The colons of "[::1]" belong to the name.
  if (colon != std::string_view::npos && authority.find(']', colon) != std::string_view::npos)
    colon = std::string_view::npos;
  if (colon == std::string_view::npos) return port_optional && is_loopback_name(authority);
  std::string_view digits = authority.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return !digits.empty() && digits.front() != '+' && ec == std::errc() && end == digits.data() + digits.size() &&
         value == port && is_loopback_name(authority.substr(0, colon));
}

int open_listener(int family, std::uint16_t port, int& error) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, kListenBacklog) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// An address and port as a row of /proc/net/tcp or tcp6 shows them.
struct Endpoint {
  std::array<unsigned char, 16> address{};  // the first 4 bytes for IPv4
  std::uint16_t port = 0;
};

// One row of /proc/net/tcp or tcp6: the local and remote ends, the state
// and the owner.
struct SocketRow {
  Endpoint local, remote;
  unsigned state = 0;
  unsigned long uid = 0;
};

bool parse_hex(std::string_view text, unsigned long& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "ADDRESS:PORT" in hex. The kernel prints each 32-bit word of an address
// as it lies in memory, read as a number of this machine's byte order.
bool parse_endpoint(std::string_view text, bool v6, Endpoint& out) {
  auto colon = text.find(':');
  const std::size_t words = v6 ? 4 : 1;
  if (colon != words * 8) return false;
  for (std::size_t w = 0; w < words; ++w) {
    unsigned long word = 0;
    if (!parse_hex(text.substr(w * 8, 8), word)) return false;
    auto u32 = static_cast<std::uint32_t>(word);
    std::memcpy(out.address.data() + w * 4, &u32, 4);
  }
  unsigned long value = 0;
  if (!parse_hex(text.substr(colon + 1), value) || value > 0xffff) return false;
  out.port = static_cast<std::uint16_t>(value);
  return true;
}

bool parse_row(std::string_view line, bool v6, SocketRow& row) {
  std::string_view fields[8];
  std::size_t count = 0;
  while (count < 8) {
    auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto stop = line.find(' ');
    fields[count++] = line.substr(0, stop);
    line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
  }
  if (count < 8 || !parse_endpoint(fields[1], v6, row.local) || !parse_endpoint(fields[2], v6, row.remote))
    return false;
  unsigned long value = 0;
  if (!parse_hex(fields[3], value)) return false;
  row.state = static_cast<unsigned>(value);
  auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), row.uid);
  return ec == std::errc() && end == fields[7].data() + fields[7].size();
}

// Calls `visit` with each row of /proc/net/tcp (or tcp6) until it returns
// false. False when the table cannot be read.
template <typename Visit>
bool visit_table_rows(bool v6, Visit&& visit) {
  std::FILE* table = std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
  if (!table) return false;
  char buffer[512];
  bool header = true;
  while (std::fgets(buffer, sizeof buffer, table)) {
    std::string_view line(buffer);
    const bool whole = !line.empty() && line.back() == '\n';
    if (header) {
      header = !whole;
      continue;
    }
    SocketRow row;
    if (whole && parse_row(line.substr(0, line.size() - 1), v6, row) && !visit(row)) break;
    // A row longer than the buffer (never seen) is skipped to its end.
    while (!whole && std::fgets(buffer, sizeof buffer, table) && !std::string_view(buffer).ends_with('\n')) {
    }
  }
  std::fclose(table);
  return true;
}

// Which sockets a question is about: those in `states` (a bit per TCP
// state), or, with both ends given, the one socket of that connection.
struct SocketQuery {
  unsigned states = ~0u;
  const Endpoint* local = nullptr;
  const Endpoint* remote = nullptr;
};

// Asks the kernel's socket diagnostics (netlink sock_diag) instead of
// reading the whole table: a dump of the sockets in the states asked
// (listeners only: a few rows however many connections the machine has),
// or the lookup of one connection by its two ends. Calls `visit` with each
// answer. None when netlink is refused here (then the table is read).
template <typename Visit>
std::optional<bool> visit_diag_rows(bool v6, const SocketQuery& query, Visit&& visit) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } message{};
  const bool exact = query.local && query.remote;
  message.head.nlmsg_len = sizeof message;
  message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.head.nlmsg_flags = NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP);
  message.request.sdiag_family = v6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = query.states;
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const std::size_t address_bytes = v6 ? 16 : 4;
  if (exact) {
    message.request.id.idiag_sport = htons(query.local->port);
    message.request.id.idiag_dport = htons(query.remote->port);
    std::memcpy(message.request.id.idiag_src, query.local->address.data(), address_bytes);
    std::memcpy(message.request.id.idiag_dst, query.remote->address.data(), address_bytes);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    ::close(fd);
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[16384];
  bool more = true, visiting = true, answered = false;
  while (more) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        more = false;
        answered = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The one connection asked for is not there (ENOENT): an answer.
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        more = false;
        answered = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && exact && error->error == -ENOENT;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      answered = true;
      if (!visiting) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      SocketRow row;
      if (exact) {
        // The kernel matched both ends (an IPv4 one may answer from an
        // IPv6 socket): the row is the connection asked about.
        row.local = *query.local;
        row.remote = *query.remote;
      } else {
        std::memcpy(row.local.address.data(), found->id.idiag_src, address_bytes);
        std::memcpy(row.remote.address.data(), found->id.idiag_dst, address_bytes);
        row.local.port = ntohs(found->id.idiag_sport);
        row.remote.port = ntohs(found->id.idiag_dport);
      }
      row.state = found->idiag_state;
      row.uid = found->idiag_uid;
      visiting = visit(row);
    }
    if (exact && answered) more = false;
  }
  ::close(fd);
  if (!answered) return std::nullopt;
  return true;
}

// The sockets of `query`, from the kernel's diagnostics, or from the whole
// table where those are refused. False when neither can be read.
template <typename Visit>
bool visit_rows(bool v6, const SocketQuery& query, Visit&& visit) {
  if (auto asked = visit_diag_rows(v6, query, visit)) return *asked;
  return visit_table_rows(v6, visit);
}

constexpr unsigned kListenState = 0x0A;

constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A loopback address a connection goes to: an IPv4 one (127.0.0.0/8, also
// written IPv4-mapped) or ::1.
struct LoopbackTarget {
  bool v4 = true;
  unsigned char a4[4] = {127, 0, 0, 1};
};

// Whether a listener bound to `row`'s address could take a connection to
// `target`.
bool could_take(const SocketRow& row, bool v6_table, const LoopbackTarget& target) {
  const unsigned char* a = row.local.address.data();
  static constexpr unsigned char kAny[16] = {};
  if (!v6_table) return target.v4 && (std::memcmp(a, target.a4, 4) == 0 || std::memcmp(a, kAny, 4) == 0);
  // "::" may take IPv4 connections too unless it is IPv6-only, which the
  // table does not tell: it counts for both, unless an IPv4 listener of
  // ours holds the port (see loopback_listener_owner_at).
  if (std::memcmp(a, kAny, 16) == 0) return true;
  if (!target.v4) return std::memcmp(a, kLoopback6, 16) == 0;
  return std::memcmp(a, kMappedPrefix, 12) == 0 &&
         (std::memcmp(a + 12, target.a4, 4) == 0 || std::memcmp(a + 12, kAny, 4) == 0);
}

// The loopback address `address` (text) names, or nothing.
std::optional<LoopbackTarget> loopback_target(std::string_view address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.empty() || address.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, address.data(), address.size());
  LoopbackTarget target;
  unsigned char a6[16];
  if (::inet_pton(AF_INET, text, target.a4) == 1) return target.a4[0] == 127 ? std::optional(target) : std::nullopt;
  if (::inet_pton(AF_INET6, text, a6) != 1) return std::nullopt;
  if (std::memcmp(a6, kLoopback6, 16) == 0) {
    target.v4 = false;
    return target;
  }
  if (std::memcmp(a6, kMappedPrefix, 12) != 0 || a6[12] != 127) return std::nullopt;
  std::memcpy(target.a4, a6 + 12, 4);
  return target;
}

LoopbackOwner owner_for(const LoopbackTarget& target, std::uint16_t port) {
  const unsigned long me = ::geteuid();
  LoopbackOwner owner = LoopbackOwner::None;
  for (bool v6 : {false, true}) {
    SocketQuery listeners;
    listeners.states = 1u << kListenState;
    const bool read = visit_rows(v6, listeners, [&](const SocketRow& row) {
      if (row.state != kListenState || row.local.port != port || !could_take(row, v6, target)) return true;
      owner = row.uid == me ? LoopbackOwner::Own : LoopbackOwner::Other;
      return owner == LoopbackOwner::Own;
    });
    if (!read && !v6) return LoopbackOwner::Unknown;  // no IPv6 on this machine is no fault
    if (owner == LoopbackOwner::Other) return owner;
    // An IPv6 "::" that takes IPv4 too cannot share a port with an IPv4
    // listener of another user, so beside ours it is IPv6-only (or ours)
    // and takes none of the connections asked about.
    if (!v6 && target.v4 && owner == LoopbackOwner::Own) return owner;
  }
  return owner;
}

// The address and port of a socket address, as a table row shows them.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& a) {
  Endpoint out;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    std::memcpy(out.address.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (a.ss_family != AF_INET6) return std::nullopt;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  std::memcpy(out.address.data(), &in6.sin6_addr, 16);
  out.port = ntohs(in6.sin6_port);
  return out;
}

bool same_endpoint(const Endpoint& a, const Endpoint& b) { return a.port == b.port && a.address == b.address; }

}  // namespace

bool is_own_loopback_host(std::string_view host, std::uint16_t port) { return is_own_authority(host, port, true); }

bool is_own_loopback_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  return origin.substr(0, kScheme.size()) == kScheme &&
         is_own_authority(origin.substr(kScheme.size()), port, false);
}

LoopbackListeners listen_on_loopback(const std::vector<std::uint16_t>& ports, bool also_ipv6) {
  LoopbackListeners out;
  out.error = EADDRINUSE;
  for (std::uint16_t port : ports) {
    int v4 = open_listener(AF_INET, port, out.error);
    if (v4 < 0) continue;
    if (also_ipv6) {
      int error = 0;
      int v6 = open_listener(AF_INET6, port, error);
      if (v6 < 0 && error != EADDRNOTAVAIL && error != EAFNOSUPPORT) {
        out.error = error;
        ::close(v4);
        continue;
      }
      out.fds.push_back(v4);
      if (v6 >= 0) out.fds.push_back(v6);
    } else {
      out.fds.push_back(v4);
    }
    out.port = port;
    out.error = 0;
    return out;
  }
  return out;
}

LoopbackOwner loopback_listener_owner(int family, std::uint16_t port) {
  LoopbackTarget target;
  target.v4 = family == AF_INET;
  return owner_for(target, port);
}

bool is_loopback_address(std::string_view address) { return loopback_target(address).has_value(); }

LoopbackOwner loopback_listener_owner_at(std::string_view address, std::uint16_t port) {
  auto target = loopback_target(address);
  return target ? owner_for(*target, port) : LoopbackOwner::None;
}

LoopbackOwner loopback_peer_owner(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_length = sizeof ours, theirs_length = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
    return LoopbackOwner::None;
  auto local = endpoint_of(ours), peer = endpoint_of(theirs);
  if (!local || !peer) return LoopbackOwner::None;
  const unsigned long me = ::geteuid();
  LoopbackOwner owner = LoopbackOwner::None;
  // The peer's socket is the row whose local end is the peer and whose
  // remote end is us. An IPv4 peer may have connected from an IPv6 socket,
  // listed in tcp6 with both ends IPv4-mapped.
  auto find = [&](bool v6, const Endpoint& them, const Endpoint& us) {
    SocketQuery connection;
    connection.local = &them;
    connection.remote = &us;
    return visit_rows(v6, connection, [&](const SocketRow& row) {
      if (!same_endpoint(row.local, them) || !same_endpoint(row.remote, us)) return true;
      owner = row.uid == me ? LoopbackOwner::Own : LoopbackOwner::Other;
      return false;
    });
  };
  if (ours.ss_family == AF_INET6) return find(true, *peer, *local) ? owner : LoopbackOwner::Unknown;
  if (!find(false, *peer, *local)) return LoopbackOwner::Unknown;
  if (owner != LoopbackOwner::None) return owner;
  auto mapped = [](Endpoint e) {
    std::memmove(e.address.data() + 12, e.address.data(), 4);
    std::memcpy(e.address.data(), kMappedPrefix, 12);
    return e;
  };
  find(true, mapped(*peer), mapped(*local));
  return owner;
}

}  // namespace platform
