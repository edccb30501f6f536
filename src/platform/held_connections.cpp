/*
 * Keeps accepted connections in a vector ordered by age: newcomers go to the back and erasing
 * keeps the order. accept_waiting hands each new socket to hold_connection, which makes room
 * through drop_connection. What read_waiting appends later protects a connection from being the
 * first to give way.
 */
#include "platform/held_connections.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Nothing read yet and nothing waiting in the kernel: a request that arrived
// in the same round as a burst of other connections still counts as sent.
bool has_sent_nothing(const HeldConnection& c) {
  if (!c.bytes.empty()) return false;
  int waiting = 0;
  // A socket that cannot be asked counts as silent.
  return ::ioctl(c.fd, FIONREAD, &waiting) != 0 || waiting == 0;
}

}  // namespace

void hold_connection(std::vector<HeldConnection>& held, int fd, std::size_t limit, Clock::time_point deadline) {
  // With a limit of zero the loop below would go on to index an empty vector.
  if (limit == 0) limit = 1;
  while (held.size() >= limit) {
    std::size_t gives_way = 0;  // the oldest of all unless one has sent nothing
    for (std::size_t i = 0; i < held.size(); ++i)
      if (has_sent_nothing(held[i])) {
        gives_way = i;
        break;
      }
    // With limit 3 and A (has sent), B and C (both silent), B is closed and the newcomer joins
    // behind A and C.
    drop_connection(held, gives_way);
  }
  held.push_back({fd, {}, deadline});
}

AcceptEnd accept_waiting(int listen_fd, std::vector<HeldConnection>& held, std::size_t limit,
                         Clock::time_point deadline) {
  for (std::size_t taken = 0; taken < std::max<std::size_t>(limit, 1);) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      hold_connection(held, fd, limit, deadline);
      ++taken;
      continue;
    }
    // Neither counts towards `taken`, as no connection was gained.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptEnd::Drained;
    if (errno == EMFILE || errno == ENFILE) return AcceptEnd::OutOfDescriptors;
    return AcceptEnd::Failed;
  }
  return AcceptEnd::More;
}

// Later entries move down by one, so indexes past this one go stale.
void drop_connection(std::vector<HeldConnection>& held, std::size_t index) {
  ::close(held[index].fd);
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
}

void drop_all_connections(std::vector<HeldConnection>& held) {
  for (auto& c : held) ::close(c.fd);
  held.clear();
}

bool read_waiting(HeldConnection& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.bytes.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty socket is fine; 0 means the peer closed.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool send_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  // One limit for the whole text, not for each send.
  const auto until = Clock::now() + limit;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone could end the process with SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace platform
