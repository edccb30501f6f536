// Raw HTTP on 127.0.0.1 for tests of our servers: send exactly the bytes a
// test chooses (in pieces, slowly, with bodies, pipelined) and read back
// exactly what the server wrote, with a time-out on every wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

// One TCP connection to 127.0.0.1:port.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what arrives until the peer closes, `limit` bytes have come, or
  // nothing arrives for `quiet`.
  std::string read_some(std::chrono::milliseconds quiet = std::chrono::milliseconds(5000),
                        std::size_t limit = std::string::npos) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_by_peer_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Whether the peer has closed (reads end of file) within `wait`.
  bool peer_closes_within(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_peer_ = false;
};

// One parsed answer: status, headers (names lower-cased; the last value
// wins) and the body that follows them (as far as it arrived).
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw_head;

  bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  std::string get(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Splits `raw` into its first answer and the rest (for pipelined answers).
// A body is taken by Content-Length, unless `head_only` (an answer to HEAD).
inline std::optional<HttpAnswer> take_answer(std::string& raw, bool head_only = false) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpAnswer a;
  a.raw_head = raw.substr(0, end + 2);
  std::string_view head(a.raw_head);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  a.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a.headers[name] = std::string(value);
  }
  std::size_t body_start = end + 4;
  std::size_t length = 0;
  if (!head_only && a.has("content-length")) length = std::stoull(a.get("content-length"));
  std::size_t take = std::min(length, raw.size() - body_start);
  a.body = raw.substr(body_start, take);
  raw.erase(0, body_start + take);
  return a;
}

// Whether `raw` holds a whole answer (head, and the body its Content-Length
// announces unless `head_only`).
inline bool whole_answer(const std::string& raw, bool head_only) {
  std::string copy = raw;
  auto a = take_answer(copy, head_only);
  if (!a) return false;
  if (head_only || !a->has("content-length")) return true;
  return a->body.size() == std::stoull(a->get("content-length"));
}

// Sends one request (the caller writes every header line) and reads until
// its answer is whole, the connection closes or nothing comes for 5 s.
inline std::optional<HttpAnswer> http_exchange(unsigned short port, const std::string& request,
                                               bool head_only = false) {
  LoopbackSocket s(port);
  if (!s.connected() || !s.send(request)) return std::nullopt;
  std::string raw;
  while (!whole_answer(raw, head_only)) {
    std::string more = s.read_some(std::chrono::milliseconds(5000), 1);
    if (more.empty()) break;
    raw += more;
    raw += s.read_some(std::chrono::milliseconds(0));
  }
  return take_answer(raw, head_only);
}

}  // namespace test_support
