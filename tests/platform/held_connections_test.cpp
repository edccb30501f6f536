// Which held connection gives way to a newcomer, over real loopback sockets.
#include "platform/held_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and the client ends of what connected.
struct Loopback {
  int listen_fd = -1;
  std::vector<int> clients;
  Loopback() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd, platform::kListenBacklog), 0);
  }
  ~Loopback() {
    for (int fd : clients) ::close(fd);
    ::close(listen_fd);
  }
  // Connects a client, leaving it in the listener's queue.
  void connect_client() {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients.push_back(c);
  }
  // Connects a client and gives the accepted, non-blocking server end.
  int connect_one() {
    connect_client();
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
};

bool closed_by_peer(int client) {
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  // An end closed with bytes unread resets the connection instead.
  return ::recv(client, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

TEST(HeldConnections, TheOldestThatHasSentNothingGivesWay) {
  struct Case {
    const char* name;
    // Per held connection, oldest first: 'r' sent and read, 'w' sent and
    // still waiting in the kernel, '-' sent nothing.
    std::string held;
    std::size_t gives_way;
  } cases[] = {
      {"all silent: the oldest", "---", 0},
      {"a read request stays", "r--", 1},
      {"a request waiting unread stays", "w--", 1},
      {"only the last is silent", "rwr-", 3},
      {"every one has sent: the oldest of all", "wrw", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback loop;
    std::vector<platform::HeldConnection> held;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (char kind : c.held) {
      int fd = loop.connect_one();
      ASSERT_GE(fd, 0);
      platform::hold_connection(held, fd, c.held.size(), deadline);
      if (kind == '-') continue;
      ASSERT_EQ(::send(loop.clients.back(), "GET", 3, MSG_NOSIGNAL), 3);
      ASSERT_TRUE(test_support::eventually([&] {
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 3;
      }));
      if (kind == 'r') {
        ASSERT_TRUE(platform::read_waiting(held.back()));
      }
    }
    int newcomer = loop.connect_one();
    ASSERT_GE(newcomer, 0);
    platform::hold_connection(held, newcomer, c.held.size(), deadline);
    ASSERT_EQ(held.size(), c.held.size());
    EXPECT_EQ(held.back().fd, newcomer);
    EXPECT_TRUE(test_support::eventually([&] { return closed_by_peer(loop.clients[c.gives_way]); }));
    for (std::size_t i = 0; i < c.held.size(); ++i)
      if (i != c.gives_way) {
        EXPECT_FALSE(closed_by_peer(loop.clients[i])) << "connection " << i;
      }
    platform::drop_all_connections(held);
  }
}

// A burst of connections waits in the kernel, and one accept round takes
// at most the limit, so the caller reads what it holds between rounds
// however fast new connections come; the newest stay held.
TEST(HeldConnections, AnAcceptRoundTakesAtMostTheLimit) {
  Loopback loop;
  ::fcntl(loop.listen_fd, F_SETFL, ::fcntl(loop.listen_fd, F_GETFL) | O_NONBLOCK);
  constexpr std::size_t kLimit = 16;
  constexpr std::size_t kBurst = 100;  // far more than a small backlog holds
  for (std::size_t i = 0; i < kBurst; ++i) loop.connect_client();
  std::vector<platform::HeldConnection> held;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t rounds = 0;
  for (auto end = platform::AcceptEnd::More; end == platform::AcceptEnd::More; ++rounds) {
    end = platform::accept_waiting(loop.listen_fd, held, kLimit, deadline);
    ASSERT_NE(end, platform::AcceptEnd::Failed) << std::strerror(errno);
    ASSERT_EQ(held.size(), std::min(kLimit, kBurst)) << "round " << rounds;
  }
  EXPECT_GE(rounds, kBurst / kLimit);
  // Every client was taken; the ones given way were closed, the newest held.
  for (std::size_t i = 0; i + kLimit < kBurst; ++i)
    EXPECT_TRUE(test_support::eventually([&] { return closed_by_peer(loop.clients[i]); })) << "client " << i;
  for (std::size_t i = kBurst - kLimit; i < kBurst; ++i) EXPECT_FALSE(closed_by_peer(loop.clients[i])) << "client " << i;
  platform::drop_all_connections(held);
}

}  // namespace
