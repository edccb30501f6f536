// Loopback ports held by another local user, and connections made by one,
// for tests of who our listeners and clients talk to.
//
//   test_support::ForeignListener nobody(AF_INET6, port);   // [::1]:port as uid 65534
//   if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
//   ...
//   std::string sent = nobody.stop();  // what every connection sent it
//   ForeignListener wildcard(AF_INET6, "::", /*v6only=*/true, port);
//
// The listener runs in a child process that gives up root for uid and gid
// 65534 ("nobody") before it binds, as a second account on the machine
// would; it dies with the test. Every connection is read until a line feed,
// a blank line, its close or 2 s of silence, then answered with `reply`.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace test_support {

inline constexpr uid_t kNobody = 65534;

namespace foreign_detail {

inline bool bind_loopback(int fd, int family, std::uint16_t port) {
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Binds `address` (text, of `family`); an IPv6 socket takes IPv4 too unless
// `v6only`.
inline bool bind_address(int fd, int family, const char* address, std::uint16_t port, bool v6only) {
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) return (errno = EINVAL, false);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  int only = v6only ? 1 : 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, address, &a.sin6_addr) != 1) return (errno = EINVAL, false);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

inline bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Appends everything `fd` gives until its end to `into`, then closes it and
// sets it to -1 (nothing when it is -1 already).
inline void read_to_end(int& fd, std::string& into) {
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  fd = -1;
}

// Gives up root for uid and gid 65534 with no supplementary groups.
inline bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

}  // namespace foreign_detail

// A port free on both 127.0.0.1 and ::1 when asked (the system's choice).
inline std::uint16_t free_port_on_both_loopbacks() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    if (foreign_detail::bind_loopback(v4, AF_INET, 0)) {
      port = foreign_detail::bound_port(v4);
      if (!foreign_detail::bind_loopback(v6, AF_INET6, port)) port = 0;
    }
    ::close(v4);
    ::close(v6);
    if (port) return port;
  }
  return 0;
}

class ForeignListener {
 public:
  // `port` 0: a port the system chooses (see port()).
  ForeignListener(int family, std::uint16_t port, std::string reply = {}) : reply_(std::move(reply)) {
    start(family, port, {});
  }
  // On `address` ("0.0.0.0", "::", "::ffff:127.0.0.1"...); an IPv6 socket
  // takes IPv4 connections too unless `v6only`.
  ForeignListener(int family, const char* address, bool v6only, std::uint16_t port, std::string reply = {})
      : reply_(std::move(reply)) {
    address_ = address;
    v6only_ = v6only;
    start(family, port, {});
  }
  // A Unix socket at `path`.
  ForeignListener(const std::string& path, std::string reply) : reply_(std::move(reply)) { start(AF_UNIX, 0, path); }

  ~ForeignListener() { stop(); }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }

  // Ends the listener; gives what its connections sent, in order.
  std::string stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
      pid_ = -1;
    }
    foreign_detail::read_to_end(data_, received_);
    return received_;
  }

 private:
  void start(int family, std::uint16_t port, const std::string& path) {
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    std::strncpy(unix_address.sun_path, path.c_str(), sizeof unix_address.sun_path - 1);
    if (::geteuid() != 0) {
      failure_ = "another user's listener needs root to switch to uid 65534";
      return;
    }
    int status[2], data[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(data, O_CLOEXEC) != 0) {
      failure_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child makes system calls only (the test's other threads are
      // gone here) and ends with _exit.
      ::close(status[0]);
      ::close(data[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      int error = 0;
      int fd = -1;
      // A Unix socket is bound in the test's own folder first: its owner is
      // the user who listens (what SO_PEERCRED tells a client). A TCP
      // socket's owner is the one who made it.
      if (family == AF_UNIX && ((fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 ||
                                ::bind(fd, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address) != 0)) {
        error = errno;
      } else if (!foreign_detail::become_nobody()) {
        error = errno ? errno : EPERM;
      } else if (family != AF_UNIX &&
                 ((fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 ||
                  !(address_ ? foreign_detail::bind_address(fd, family, address_, port, v6only_)
                             : foreign_detail::bind_loopback(fd, family, port)))) {
        error = errno;
      } else if (::listen(fd, 16) != 0) {
        error = errno;
      }
      std::uint16_t got = error || family == AF_UNIX ? 0 : foreign_detail::bound_port(fd);
      unsigned char report[6] = {static_cast<unsigned char>(error & 0xff), static_cast<unsigned char>(error >> 8),
                                 static_cast<unsigned char>(got & 0xff), static_cast<unsigned char>(got >> 8), 0, 0};
      foreign_detail::write_all(status[1], reinterpret_cast<char*>(report), sizeof report);
      ::close(status[1]);
      if (error) ::_exit(1);
      for (;;) {
        int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        char buffer[4096];
        bool whole = false;
        char first = 0;
        char last[3] = {};
        while (!whole) {
          pollfd p{conn, POLLIN, 0};
          if (::poll(&p, 1, 2000) <= 0) break;
          ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          foreign_detail::write_all(data[1], buffer, static_cast<std::size_t>(n));
          if (!first) first = buffer[0];
          for (ssize_t i = 0; i < n && !whole; ++i) {
            const char c = buffer[i];
            // A JSON line, or the blank line that ends an HTTP head.
            whole = c == '\n' && (first == '{' || last[2] == '\n' || (last[2] == '\r' && last[1] == '\n'));
            last[0] = last[1];
            last[1] = last[2];
            last[2] = c;
          }
        }
        if (!reply_.empty()) (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    }
    ::close(status[1]);
    ::close(data[1]);
    data_ = data[0];
    if (pid < 0) {
      ::close(status[0]);
      failure_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    pid_ = pid;
    unsigned char report[6] = {};
    std::size_t got = 0;
    while (got < sizeof report) {
      pollfd p{status[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(status[0], report + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(status[0]);
    const int error = report[0] | (report[1] << 8);
    if (got != sizeof report || error) {
      failure_ = got != sizeof report ? std::string("the other user's listener did not report")
                                      : std::string("the other user's bind: ") + std::strerror(error);
      stop();
      return;
    }
    port_ = static_cast<std::uint16_t>(report[2] | (report[3] << 8));
  }

  std::string reply_;
  const char* address_ = nullptr;  // nothing: the loopback address of the family
  bool v6only_ = true;
  std::string failure_;
  std::string received_;
  pid_t pid_ = -1;
  int data_ = -1;
  std::uint16_t port_ = 0;
};

// A connection from another local user (uid 65534) to a loopback port of
// ours: a child process gives up root, connects to 127.0.0.1 (or ::1 for
// AF_INET6; `mapped`: 127.0.0.1 from an IPv6 socket), sends `bytes` and
// reads the answer until the peer closes or 5 s pass.
//
//   test_support::ForeignClient nobody(AF_INET, port, "GET / HTTP/1.1\r\n...");
//   ... accept and serve ...
//   std::string answer = nobody.answer();
class ForeignClient {
 public:
  ForeignClient(int family, std::uint16_t port, std::string bytes, bool mapped = false) {
    if (::geteuid() != 0) {
      failure_ = "another user's connection needs root to switch to uid 65534";
      return;
    }
    int data[2];
    if (::pipe2(data, O_CLOEXEC) != 0) {
      failure_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(data[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      if (!foreign_detail::become_nobody()) ::_exit(1);
      const int fd = ::socket(family == AF_INET && !mapped ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int rc = -1;
      if (family == AF_INET && !mapped) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, mapped ? "::ffff:127.0.0.1" : "::1", &a.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      if (rc != 0) ::_exit(2);
      foreign_detail::write_all(fd, bytes.data(), bytes.size());
      char buffer[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        foreign_detail::write_all(data[1], buffer, static_cast<std::size_t>(n));
      }
      ::_exit(0);
    }
    ::close(data[1]);
    if (pid < 0) {
      ::close(data[0]);
      failure_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    pid_ = pid;
    data_ = data[0];
  }
  ~ForeignClient() { answer(); }
  ForeignClient(const ForeignClient&) = delete;
  ForeignClient& operator=(const ForeignClient&) = delete;

  bool started() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Waits for the child (its 5 s read limit bounds this); what came back.
  std::string answer() {
    foreign_detail::read_to_end(data_, answer_);
    if (pid_ > 0) {
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
      pid_ = -1;
    }
    return answer_;
  }

 private:
  std::string failure_;
  std::string answer_;
  pid_t pid_ = -1;
  int data_ = -1;
};

}  // namespace test_support
