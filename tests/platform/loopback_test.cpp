// Loopback names, both-address listening and listener owners, on real
// sockets of this user and of another (uid 65534).
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/foreign_listener.h"

namespace {

using platform::LoopbackOwner;
using test_support::ForeignListener;

TEST(LoopbackNames, OnlyOurNamesWithOurPortAreOurs) {
  const std::uint16_t p = 8000;
  struct Case {
    std::string host;
    bool own;
  } cases[] = {
      {"127.0.0.1:8000", true},
      {"localhost:8000", true},
      {"LocalHost:8000", true},
      {"[::1]:8000", true},
      // The bare name: a browser always writes a port that is not the
      // default, so no page sends it to ours.
      {"127.0.0.1", true},
      {"localhost", true},
      {"[::1]", true},
      {"attacker.example:8000", false},
      {"attacker.example", false},
      {"127.0.0.1:8001", false},
      {"127.0.0.1:80", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:+8000", false},
      {"127.0.0.1:8000x", false},
      {"127.0.0.1:65536000", false},
      {"localhost.:8000", false},
      {"sub.localhost:8000", false},
      {"127.0.0.2:8000", false},
      {"0.0.0.0:8000", false},
      {"::1:8000", false},
      {"[::1]8000", false},
      {"[::2]:8000", false},
      {"", false},
      {":8000", false},
      {"localhost:8000@attacker.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_own_loopback_host(c.host, p), c.own) << c.host;

  struct Origin {
    std::string origin;
    bool own;
  } origins[] = {
      {"http://localhost:8000", true},
      {"http://127.0.0.1:8000", true},
      {"http://[::1]:8000", true},
      {"http://localhost", false},  // the default port 80 is another listener's
      {"https://localhost:8000", false},
      {"http://attacker.example:8000", false},
      {"null", false},
      {"http://localhost:8000/", false},
  };
  for (const auto& c : origins) EXPECT_EQ(platform::is_own_loopback_origin(c.origin, p), c.own) << c.origin;
}

std::uint16_t local_port(int fd, int* family = nullptr) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  if (family) *family = a.ss_family;
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// A socket of ours bound to `address`:`port` (0: any free port, written
// back), or -1 when the address is taken.
int bind_as_us(int family, const char* address, std::uint16_t& port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage a{};
  socklen_t length;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &v4->sin_addr);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &v6->sin6_addr);
    length = sizeof *v6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    ::close(fd);
    return -1;
  }
  port = local_port(fd);
  return fd;
}

int listen_as_us(int family, const char* address, std::uint16_t& port) {
  port = 0;
  int fd = bind_as_us(family, address, port);
  EXPECT_GE(fd, 0) << address;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// Keeps `address`:`port` from every other listener while it lives, and is
// none itself: a bound socket that does not listen. Other tests run beside
// these and may take any port, so an answer of "no listener" is asked only
// of an address held this way.
class NoListenerOn {
 public:
  NoListenerOn(int family, const char* address, std::uint16_t port) : fd_(bind_as_us(family, address, port)) {}
  ~NoListenerOn() {
    if (fd_ >= 0) ::close(fd_);
  }
  NoListenerOn(const NoListenerOn&) = delete;
  NoListenerOn& operator=(const NoListenerOn&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Closed {
  platform::LoopbackListeners& l;
  ~Closed() {
    for (int fd : l.fds) ::close(fd);
  }
};

TEST(LoopbackListen, HoldsBothAddressesOfOnePort) {
  const std::uint16_t port = test_support::free_port_on_both_loopbacks();
  ASSERT_NE(port, 0);
  auto l = platform::listen_on_loopback({port});
  Closed closed{l};
  ASSERT_EQ(l.fds.size(), 2u);
  EXPECT_EQ(l.port, port);
  int families[2] = {};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(local_port(l.fds[i], &families[i]), port);
  EXPECT_EQ(families[0], AF_INET);
  EXPECT_EQ(families[1], AF_INET6);
  EXPECT_EQ(platform::loopback_listener_owner(AF_INET, port), LoopbackOwner::Own);
  EXPECT_EQ(platform::loopback_listener_owner(AF_INET6, port), LoopbackOwner::Own);

  auto v4_only = platform::listen_on_loopback({test_support::free_port_on_both_loopbacks()}, false);
  Closed closed_v4{v4_only};
  ASSERT_EQ(v4_only.fds.size(), 1u);
  NoListenerOn free_beside(AF_INET6, "::1", v4_only.port);
  if (free_beside.held()) {
    EXPECT_EQ(platform::loopback_listener_owner(AF_INET6, v4_only.port), LoopbackOwner::None);
  }
}

// Another user holding either address of a port makes it no port of ours:
// a browser could hand them what "localhost" carries.
TEST(LoopbackListen, PassesOverAPortAnotherUserHoldsOnEitherAddress) {
  for (int family : {AF_INET6, AF_INET}) {
    SCOPED_TRACE(family == AF_INET6 ? "[::1] held" : "127.0.0.1 held");
    ForeignListener nobody(family, 0);
    if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
    const std::uint16_t next = test_support::free_port_on_both_loopbacks();
    auto l = platform::listen_on_loopback({nobody.port(), next});
    Closed closed{l};
    EXPECT_EQ(l.port, next);
    EXPECT_EQ(l.fds.size(), 2u);

    auto none = platform::listen_on_loopback({nobody.port()});
    EXPECT_TRUE(none.fds.empty());
    EXPECT_EQ(none.error, EADDRINUSE);
  }
}

TEST(LoopbackOwnerOf, AListenerIsOursOnlyWhenWeHoldIt) {
  // Ours, on each address and on the wildcard that takes loopback too.
  struct Own {
    int family;
    const char* address;
    int asked;
  } own[] = {
      {AF_INET, "127.0.0.1", AF_INET},
      {AF_INET6, "::1", AF_INET6},
      {AF_INET, "0.0.0.0", AF_INET},
  };
  for (const auto& c : own) {
    std::uint16_t port = 0;
    int fd = listen_as_us(c.family, c.address, port);
    EXPECT_EQ(platform::loopback_listener_owner(c.asked, port), LoopbackOwner::Own) << c.address;
    ::close(fd);
    NoListenerOn closed(c.family, c.address, port);
    if (closed.held()) {
      EXPECT_EQ(platform::loopback_listener_owner(c.asked, port), LoopbackOwner::None) << c.address;
    }
  }

  // Nobody's, on each address; nothing on the other one.
  for (int family : {AF_INET, AF_INET6}) {
    const int other = family == AF_INET ? AF_INET6 : AF_INET;
    ForeignListener nobody(family, 0);
    if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
    EXPECT_EQ(platform::loopback_listener_owner(family, nobody.port()), LoopbackOwner::Other) << family;
    NoListenerOn free_beside(other, other == AF_INET ? "127.0.0.1" : "::1", nobody.port());
    if (free_beside.held()) {
      EXPECT_EQ(platform::loopback_listener_owner(other, nobody.port()), LoopbackOwner::None) << family;
    }
  }

  // Connections are no listeners: ours to nobody's port leaves it nobody's,
  // and the port our end of it uses has no listener.
  ForeignListener nobody(AF_INET, 0);
  ASSERT_TRUE(nobody.listening()) << nobody.failure();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nobody.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(platform::loopback_listener_owner(AF_INET, nobody.port()), LoopbackOwner::Other);
  EXPECT_EQ(platform::loopback_listener_owner(AF_INET, local_port(client)), LoopbackOwner::None);
  ::close(client);
}

// Another user's wildcard listeners beside ours or alone. An IPv6-only "::"
// may sit beside our 127.0.0.1 on the same port and never takes an IPv4
// connection: it does not make our port another user's. One that takes
// IPv4 too cannot share the port with an IPv4 listener of another user, so
// alone it is the one a connection to 127.0.0.1 reaches.
TEST(LoopbackOwnerOf, AnotherUsersWildcardCountsOnlyWhereItTakesTheConnection) {
  struct Case {
    const char* name;
    const char* ours;  // our IPv4 listener's address, or nothing
    int family;        // nobody's listener
    const char* address;
    bool v6only;
    LoopbackOwner v4, v6;  // the answers for 127.0.0.1 and [::1]
  } cases[] = {
      {"IPv6-only :: beside our 127.0.0.1", "127.0.0.1", AF_INET6, "::", true, LoopbackOwner::Own,
       LoopbackOwner::Other},
      {"IPv6-only :: beside our 0.0.0.0", "0.0.0.0", AF_INET6, "::", true, LoopbackOwner::Own, LoopbackOwner::Other},
      {"IPv6-only :: alone", nullptr, AF_INET6, "::", true, LoopbackOwner::Other, LoopbackOwner::Other},
      {":: taking IPv4 too, alone", nullptr, AF_INET6, "::", false, LoopbackOwner::Other, LoopbackOwner::Other},
      {"::ffff:127.0.0.1 alone", nullptr, AF_INET6, "::ffff:127.0.0.1", false, LoopbackOwner::Other,
       LoopbackOwner::None},
      {"0.0.0.0 alone", nullptr, AF_INET, "0.0.0.0", false, LoopbackOwner::Other, LoopbackOwner::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    int ours = c.ours ? listen_as_us(AF_INET, c.ours, port) : -1;
    ForeignListener nobody(c.family, c.address, c.v6only, port);
    if (!nobody.listening()) {
      if (ours >= 0) ::close(ours);
      GTEST_SKIP() << nobody.failure();
    }
    // Where no listener is expected, none may come meanwhile. An IPv6-only
    // listener leaves 127.0.0.1 on its port free for anyone: a test beside
    // this one may take it, so it is held here too.
    std::optional<NoListenerOn> v4_free, v6_free;
    if (c.v4 == LoopbackOwner::None || (!c.ours && c.v6only)) v4_free.emplace(AF_INET, "127.0.0.1", nobody.port());
    if (c.v6 == LoopbackOwner::None) v6_free.emplace(AF_INET6, "::1", nobody.port());
    if (!v4_free || v4_free->held()) {
      EXPECT_EQ(platform::loopback_listener_owner(AF_INET, nobody.port()), c.v4);
    }
    if (!v6_free || v6_free->held()) {
      EXPECT_EQ(platform::loopback_listener_owner(AF_INET6, nobody.port()), c.v6);
    }
    if (ours >= 0) ::close(ours);
  }
}

// Any address of 127.0.0.0/8 and ::1 are loopback, written in any form
// the system prints; a listener on another 127 address, or a wildcard,
// takes its connections.
TEST(LoopbackOwnerOf, AnyLoopbackAddressByItsListeners) {
  for (const char* address : {"127.0.0.1", "127.0.0.5", "127.255.255.254", "::1", "::ffff:127.0.0.1", "0:0::1"})
    EXPECT_TRUE(platform::is_loopback_address(address)) << address;
  for (const char* address : {"", "0.0.0.0", "128.0.0.1", "10.0.0.1", "::", "::2", "::ffff:10.0.0.1", "localhost",
                              "127.0.0.1:80", "[::1]"})
    EXPECT_FALSE(platform::is_loopback_address(address)) << address;

  std::uint16_t port = 0;
  int ours = listen_as_us(AF_INET, "127.0.0.5", port);
  EXPECT_EQ(platform::loopback_listener_owner_at("127.0.0.5", port), LoopbackOwner::Own);
  EXPECT_EQ(platform::loopback_listener_owner_at("::ffff:127.0.0.5", port), LoopbackOwner::Own);
  NoListenerOn free_beside(AF_INET, "127.0.0.1", port);
  if (free_beside.held()) {
    EXPECT_EQ(platform::loopback_listener_owner_at("127.0.0.1", port), LoopbackOwner::None);
  }
  ::close(ours);

  ForeignListener nobody(AF_INET, "0.0.0.0", true, 0);
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  EXPECT_EQ(platform::loopback_listener_owner_at("127.0.0.9", nobody.port()), LoopbackOwner::Other);
  EXPECT_EQ(platform::loopback_listener_owner_at("10.0.0.1", nobody.port()), LoopbackOwner::None);
}

// The connection accepted within a bound wait (-1 when none came).
int accept_within(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Who made the other end of an accepted connection: ours, or another
// user's, on either family and from an IPv6 socket to 127.0.0.1.
TEST(LoopbackPeer, TheOwnerOfTheProgramThatConnected) {
  struct Case {
    const char* name;
    int family;  // the listener's
    bool mapped;  // the client's IPv6 socket to 127.0.0.1
  } cases[] = {{"127.0.0.1", AF_INET, false}, {"[::1]", AF_INET6, false}, {"IPv4-mapped", AF_INET, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    int listener = listen_as_us(c.family, c.family == AF_INET ? "127.0.0.1" : "::1", port);

    int client = ::socket(c.family == AF_INET && !c.mapped ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t length = 0;
    if (c.family == AF_INET && !c.mapped) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, c.mapped ? "::ffff:127.0.0.1" : "::1", &v6->sin6_addr);
      length = sizeof *v6;
    }
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), length), 0);
    int accepted = accept_within(listener);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::loopback_peer_owner(accepted), LoopbackOwner::Own);
    ::close(client);
    ::close(accepted);

    test_support::ForeignClient nobody(c.family, port, "x", c.mapped);
    if (!nobody.started()) {
      ::close(listener);
      GTEST_SKIP() << nobody.failure();
    }
    accepted = accept_within(listener);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::loopback_peer_owner(accepted), LoopbackOwner::Other);
    ::close(accepted);
    nobody.answer();
    ::close(listener);
  }
}

}  // namespace
