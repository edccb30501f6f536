// A stand-in HTTP/1.1 server on 127.0.0.1 (never any other address), plain or
// TLS, for tests that need a real peer: each request goes to the test's
// handler, which answers through the connection and can misbehave on purpose
// (stall, cut the connection, send wrong lengths or ranges). Every request is
// kept in an access log, so a test can show that a refusal sent nothing.
//
//   test_support::HttpServer server([](const auto& req, auto& conn) {
//     if (req.path == "/feed") conn.respond(200, "<rss/>", {{"Content-Type", "text/xml"}});
//     else conn.respond(404, "no");
//   });
//   fetch(server.url("/feed"));
//   EXPECT_EQ(server.requests().size(), 1u);
//
// `serve_bytes` answers GET and HEAD for a blob with byte ranges, with knobs
// for the faults download tests need.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without "?"; empty when none
  HeaderList headers;
  std::string body;
  std::size_t connection = 0;  // which connection carried it (1, 2, ...)
  bool tls = false;            // it came over TLS

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (header_name_equals(k, name)) return v;
    return std::nullopt;
  }
};

inline std::string status_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

class HttpServer;

// A port on 127.0.0.1 that nothing listens on right now (bound, then freed):
// a peer that refuses connections, or a port for a program to take.
inline std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One accepted connection, handed to the handler with each request.
class HttpConnection {
 public:
  // Raw bytes; false once the peer is gone or the server is stopping.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stopping_->load()) return false;
      int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)))
                   : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) {
        if (!ssl_ && n < 0 && errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A whole response with Content-Length (HEAD requests get no body).
  bool respond(int status, std::string_view body, const HeaderList& headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : headers) {
      head += k + ": " + v + "\r\n";
      if (header_name_equals(k, "content-length")) has_length = true;
    }
    if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    if (!write(head)) return false;
    return head_only_ || write(body);
  }
  // Cuts the connection at once: nothing more is sent or read.
  void close() {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  bool closed() const { return closed_; }
  // Sleeps for `d`; false when the server stops meanwhile (a stalling
  // handler returns then, so the server can shut down at once).
  bool wait(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_->load()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(10),
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
              std::chrono::milliseconds(1)));
    }
    return !stopping_->load();
  }
  bool stopping() const { return stopping_->load(); }

 private:
  friend class HttpServer;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
  bool head_only_ = false;
  const std::atomic<bool>* stopping_ = nullptr;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

class HttpServer {
 public:
  // With TLS files and `plain_too`, one port answers both: a connection that
  // opens with a TLS handshake gets TLS, any other plain HTTP (a stand-in for
  // a host that answers http and https on the same port).
  explicit HttpServer(HttpHandler handler, std::optional<TlsFiles> tls = std::nullopt, bool plain_too = false)
      : handler_(std::move(handler)), plain_too_(plain_too) {
    ::signal(SIGPIPE, SIG_IGN);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test server: cannot load the TLS certificate");
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
      throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  std::uint16_t port() const { return port_; }
  bool tls() const { return ctx_ != nullptr; }
  // "http(s)://127.0.0.1:<port>" and a path on it.
  std::string origin() const { return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path = "/") const { return origin() + std::string(path); }

  // The access log: every request read so far, in arrival order.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::size_t id = ++connections_;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.insert(fd);
      threads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Reads up to `n` bytes; 0 at the end or on error.
  static int read_some(int fd, SSL* ssl, char* buf, int n) {
    if (ssl) return std::max(0, SSL_read(ssl, buf, n));
    for (;;) {
      ssize_t r = ::recv(fd, buf, static_cast<std::size_t>(n), 0);
      if (r < 0 && errno == EINTR) continue;
      return r < 0 ? 0 : static_cast<int>(r);
    }
  }

  void serve(int fd, std::size_t id) {
    SSL* ssl = nullptr;
    if (ctx_ && plain_too_) {
      unsigned char first = 0;
      ssize_t n;
      while ((n = ::recv(fd, &first, 1, MSG_PEEK)) < 0 && errno == EINTR) {
      }
      if (n <= 0) {
        finish(fd);
        return;
      }
      if (first != 0x16) goto plain;  // not a TLS handshake record
    }
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        finish(fd);
        return;
      }
    }
  plain:
    std::string buffer;
    char chunk[16384];
    while (!stopping_) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > (1 << 20)) break;
        int n = read_some(fd, ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (end == std::string::npos) break;
      HttpRequest req;
      req.connection = id;
      req.tls = ssl != nullptr;
      if (!parse_head(std::string_view(buffer).substr(0, end), req)) break;
      buffer.erase(0, end + 4);
      std::size_t length = 0;
      if (auto cl = req.header("content-length")) length = std::stoull(*cl);
      while (buffer.size() < length) {
        int n = read_some(fd, ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        log_.push_back(req);
      }
      HttpConnection conn;
      conn.fd_ = fd;
      conn.ssl_ = ssl;
      conn.head_only_ = req.method == "HEAD";
      conn.stopping_ = &stopping_;
      handler_(req, conn);
      if (conn.closed_) break;
      if (auto c = req.header("connection"); c && header_name_equals(*c, "close")) break;
    }
  done:
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
  }

  static bool parse_head(std::string_view head, HttpRequest& req) {
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    return true;
  }

  HttpHandler handler_;
  bool plain_too_ = false;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<HttpRequest> log_;
};

// ---- serving a blob with byte ranges ----

struct ServeOptions {
  bool honor_range = true;       // false: every GET gets 200 and the whole blob
  std::string etag = "\"blob-1\"";  // sent as ETag; If-Range must match it
  // Sent as Last-Modified; If-Range must match it when there is no ETag.
  std::string last_modified;
  // Sent as Date, as every origin server with a clock does (a Last-Modified
  // is a strong validator only well before it); empty: the current time.
  std::string date;
  bool send_date = true;
  // Honour a Range whatever If-Range says: a server that sends the tail of
  // another version.
  bool ignore_if_range = false;
  std::string content_type = "application/octet-stream";
  // Answer a range other than the one asked for (starts one byte later).
  bool wrong_range = false;
  // Cut the connection after this many body bytes of an answer.
  std::optional<std::size_t> cut_after;
  // Send the head, then stall this long before the body.
  std::chrono::milliseconds stall_after_head{0};
  bool send_length = true;       // false: no Content-Length, body ends at close
  std::size_t chunk = 64 * 1024;  // write size
  std::chrono::milliseconds pause_per_chunk{0};
};

// `t` as an HTTP-date ("Tue, 29 Dec 2026 09:50:25 GMT").
inline std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

// Answers GET/HEAD for `data` with "Accept-Ranges: bytes", one "bytes=a-b",
// "bytes=a-" or "bytes=-n" range (206 with Content-Range, 416 when out of
// reach) and If-Range against the ETag (a mismatch sends the whole blob).
inline void serve_bytes(const HttpRequest& req, HttpConnection& conn, std::string_view data,
                        const ServeOptions& o = {}) {
  std::size_t size = data.size();
  std::size_t first = 0, last = size ? size - 1 : 0;
  bool partial = false;
  auto range = req.header("range");
  const std::string& version = o.etag.empty() ? o.last_modified : o.etag;
  if (auto if_range = req.header("if-range"); if_range && !o.ignore_if_range && *if_range != version) range.reset();
  if (range && o.honor_range && range->rfind("bytes=", 0) == 0 && range->find(',') == std::string::npos) {
    std::string spec = range->substr(6);
    auto dash = spec.find('-');
    std::string a = spec.substr(0, dash), b = dash == std::string::npos ? "" : spec.substr(dash + 1);
    bool ok = dash != std::string::npos && (!a.empty() || !b.empty());
    if (ok && a.empty()) {
      std::size_t n = std::stoull(b);
      first = n >= size ? 0 : size - n;
    } else if (ok) {
      first = std::stoull(a);
      if (!b.empty()) last = std::min<std::size_t>(std::stoull(b), size ? size - 1 : 0);
    }
    if (ok && (first >= size || (!b.empty() && !a.empty() && std::stoull(b) < first))) {
      conn.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(size)}});
      return;
    }
    partial = ok;
  }
  if (o.wrong_range && partial && first + 1 <= last) ++first;
  std::string_view body = data.substr(first, partial ? last - first + 1 : size);
  std::string head = "HTTP/1.1 " + std::string(partial ? "206 Partial Content" : "200 OK") + "\r\n";
  head += "Content-Type: " + o.content_type + "\r\nAccept-Ranges: " + (o.honor_range ? "bytes" : "none") + "\r\n";
  if (!o.etag.empty()) head += "ETag: " + o.etag + "\r\n";
  if (!o.last_modified.empty()) head += "Last-Modified: " + o.last_modified + "\r\n";
  if (o.send_date) head += "Date: " + (o.date.empty() ? http_date(std::time(nullptr)) : o.date) + "\r\n";
  if (partial)
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + body.size() - 1) + "/" +
            std::to_string(size) + "\r\n";
  if (o.send_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  else head += "Connection: close\r\n";
  head += "\r\n";
  if (!conn.write(head)) return;
  if (req.method == "HEAD") return;
  if (o.stall_after_head.count() > 0 && !conn.wait(o.stall_after_head)) return;
  std::size_t sent = 0;
  while (sent < body.size()) {
    std::size_t n = std::min(o.chunk, body.size() - sent);
    if (o.cut_after) {
      if (sent >= *o.cut_after) {
        conn.close();
        return;
      }
      n = std::min(n, *o.cut_after - sent);
    }
    if (!conn.write(body.substr(sent, n))) return;
    sent += n;
    if (o.pause_per_chunk.count() > 0 && !conn.wait(o.pause_per_chunk)) return;
  }
  if (!o.send_length) conn.close();
}

}  // namespace test_support
