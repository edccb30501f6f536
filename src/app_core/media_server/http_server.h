// A small HTTP/1.1 server on a loopback address, on standalone Asio.
//
// Built for streaming local files to a web view: the handler answers from a
// request head, and a file body is read from the open file in pieces of
// 512 KiB as the peer takes them, so a file is never read into memory. Connections are non-blocking and served by a few threads of
// the server's own (never the shared runtime's workers), keep-alive and
// pipelined requests included. Who made each connection's other end is
// looked up once, as it is accepted, on one more thread of the server's:
// no request is answered before that lookup has, and only the user's own
// programs are answered (403 otherwise).
//
// Protection against peers that misbehave:
//   - a request head must arrive whole within `head_timeout` of its first
//     byte, and be at most `max_head_bytes` (431 otherwise);
//   - an idle keep-alive connection is closed after `idle_timeout`, or after
//     2 s once three quarters of `max_connections` are open;
//   - a peer that takes no bytes of an answer for `send_timeout` is dropped;
//   - beyond `max_connections` open connections, a new one is answered 503
//     and closed at once;
//   - request bodies are read and dropped (up to `max_body_bytes`; a larger
//     or chunked body closes the connection after the answer);
//   - a file that is shorter than the answer's Content-Length when it is read
//     (truncated while being served) ends the connection, so the peer sees a
//     short body rather than a wrong one: no byte past the file's end is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_core/media_server/http_head.h"
#include "runtime/result.h"

namespace app_core::media_server {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Bytes of an open file sent as the body.
struct FileSlice {
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An answer. The handler writes every header, Content-Length included; the
// server adds only "Connection: close" when it will close. For HEAD the
// server sends the head alone.
struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::optional<FileSlice> file;  // when set, sent after the head instead of `body`
};

// A plain-text answer with Content-Type "text/plain; charset=utf-8".
HttpResponse text_response(int status, std::string body);

// Called on one of the server's threads; must not block for long.
using HttpHandler = std::function<HttpResponse(const RequestHead&)>;

// Zero means the default given beside each field.
struct HttpServerOptions {
  std::size_t threads = 0;                   // 2
  std::size_t max_connections = 0;           // a quarter of the descriptor limit, 64 to 1,024
  std::chrono::milliseconds head_timeout{0};  // 10 s
  std::chrono::milliseconds idle_timeout{0};  // 60 s
  std::chrono::milliseconds send_timeout{0};  // 60 s
  std::size_t max_head_bytes = 0;            // 16 KiB
  std::uint64_t max_body_bytes = 0;          // 1 MiB
  std::string log_target = "app_core::local_server";
  std::string log_prefix = "[LocalServer]";
};

class HttpServer {
 public:
  // Binds `address`:`port` (IPv4 text) and starts serving. The error text is
  // the operating system's for the failed bind.
  static runtime::Result<std::unique_ptr<HttpServer>> start(const std::string& address, unsigned short port,
                                                            HttpHandler handler, HttpServerOptions options = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const;
  // Connections open now.
  std::size_t open_connections() const;
  // Closes the listener and every connection and joins the threads.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_core::media_server
