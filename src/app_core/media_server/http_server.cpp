#include "app_core/media_server/http_server.h"
#include "platform/loopback.h"
#include "platform/system.h"
#include "text/ascii.h"
#include "text/http_status.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio.hpp>
#include <fmt/format.h>

#include "runtime/log.h"

namespace app_core::media_server {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kChunkBytes = 512u << 10;
// Chunks one connection sends before it lets the others on its thread run.
constexpr int kChunksPerTurn = 4;
// Idle keep-alive connections are closed this soon once the open ones pass
// three quarters of the limit, so idle peers cannot hold the slots (and the
// process's descriptors) that active ones need.
constexpr auto kBusyIdle = std::chrono::seconds(2);
constexpr auto kSweepGap = std::chrono::milliseconds(250);
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\nConnection: close\r\n\r\nService Unavailable";

// The status line's "<code> <reason phrase>": the one table of phrases
// (text/http_status.h); a code without one goes out with an empty phrase,
// as HTTP allows.
std::string status_and_reason(int status) {
  std::string line = text::status_with_reason(status);
  constexpr std::string_view kNoPhrase = "<unknown status code>";
  if (line.ends_with(kNoPhrase)) line.erase(line.size() - kNoPhrase.size());
  return line;
}

// Whether a comma-separated header value lists `token` (letter case ignored).
bool lists_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::ascii_iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The connection limit when none is given: a quarter of the descriptors the
// process may hold (the rest stay for files, pipes and child processes),
// between 64 and 1,024.
std::size_t default_max_connections() {
  rlimit limit{};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) soft = limit.rlim_cur;
  else if (limit.rlim_cur == RLIM_INFINITY) soft = 1u << 20;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(soft / 4, 64, 1024));
}

struct Settings {
  std::size_t threads;
  std::size_t max_connections;
  Clock::duration head_timeout, idle_timeout, send_timeout;
  std::size_t max_head_bytes;
  std::uint64_t max_body_bytes;
  std::string log_target, log_prefix;

  explicit Settings(const HttpServerOptions& o)
      : threads(o.threads ? o.threads : 2),
        max_connections(o.max_connections ? o.max_connections : default_max_connections()),
        head_timeout(o.head_timeout.count() ? o.head_timeout : std::chrono::milliseconds(10'000)),
        idle_timeout(o.idle_timeout.count() ? o.idle_timeout : std::chrono::milliseconds(60'000)),
        send_timeout(o.send_timeout.count() ? o.send_timeout : std::chrono::milliseconds(60'000)),
        max_head_bytes(o.max_head_bytes ? o.max_head_bytes : 16u << 10),
        max_body_bytes(o.max_body_bytes ? o.max_body_bytes : 1u << 20),
        log_target(o.log_target),
        log_prefix(o.log_prefix) {}
};

class Connection;

// What every connection shares with the server. Outlives every connection.
struct Shared {
  Settings settings;
  HttpHandler handler;
  std::uint16_t port = 0;  // set before the first accept
  // Where the owner of each new connection's peer is looked up: a thread
  // of its own, since the lookup waits on the kernel (or reads its whole
  // table of sockets where netlink is refused) while the I/O threads serve
  // the other connections. Set before the first accept.
  asio::io_context* owner_checks = nullptr;
  std::atomic<std::size_t> open{0};
  std::mutex mu;
  std::list<std::weak_ptr<Connection>> connections;  // guarded by mu
  Clock::time_point last_sweep{};                     // guarded by mu

  std::size_t busy_mark() const { return settings.max_connections - settings.max_connections / 4; }
  Clock::duration busy_idle() const {
    return std::min<Clock::duration>(settings.idle_timeout, std::chrono::duration_cast<Clock::duration>(kBusyIdle));
  }
  // Past the busy mark: asks every idle connection to close soon.
  void shorten_idle();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}
  ~Connection() {
    if (registered_) {
      std::lock_guard lock(shared_.mu);
      shared_.connections.erase(position_);
    }
    shared_.open.fetch_sub(1);
  }

  void start() {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard lock(shared_.mu);
      position_ = shared_.connections.insert(shared_.connections.end(), weak_from_this());
      registered_ = true;
    }
    arm_idle();
    watch();
    ask_who_connected();
    read_more();
  }

  void post_shorten_idle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shorten_idle(); });
  }
  // Called on the connection's own thread.
  void shorten_idle() {
    if (closed_ || !idle_) return;
    if (timer_.expiry() > Clock::now() + shared_.busy_idle()) arm(shared_.busy_idle());
  }

 private:
  const Settings& settings() const { return shared_.settings; }

  // One wait on the timer for the life of the connection: moving the expiry
  // wakes it early, and it only closes once the expiry has really passed.
  void watch() {
    timer_.async_wait([self = shared_from_this()](const asio::error_code&) {
      if (self->closed_) return;
      if (self->timer_.expiry() <= Clock::now()) {
        self->close();
        return;
      }
      self->watch();
    });
  }
  void arm(Clock::duration d) {
    idle_ = false;
    armed_at_ = Clock::now();
    timer_.expires_after(d);
  }
  // The peer took bytes: the send limit starts again, but moving the timer
  // costs a wake-up of its wait, so not for every piece.
  void sent_more() {
    if (Clock::now() - armed_at_ > std::chrono::milliseconds(500)) arm(settings().send_timeout);
  }
  // Waiting for the next request: the usual idle time, or a short one while
  // the server is near its limit.
  void arm_idle() {
    arm(shared_.open.load() >= shared_.busy_mark() ? shared_.busy_idle() : settings().idle_timeout);
    idle_ = true;
  }

  // Once per connection, on the owner-check thread. The lookup gets a
  // descriptor of its own, so a close meanwhile cannot hand the number to
  // another socket; a connection that cannot be asked about is refused.
  void ask_who_connected() {
    UniqueFd fd(::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (!fd) {
      peer_ = Peer::Other;
      return;
    }
    asio::post(*shared_.owner_checks, [self = shared_from_this(), fd = std::move(fd)] {
      const bool users = platform::loopback_peer_owner(fd.get()) == platform::LoopbackOwner::Own;
      asio::post(self->socket_.get_executor(), [self, users] { self->peer_known(users); });
    });
  }
  void peer_known(bool users) {
    peer_ = users ? Peer::Users : Peer::Other;
    if (closed_ || !head_waits_) return;
    head_waits_ = false;
    process();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.close(ec);
    timer_.cancel();
  }

  void read_more() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec || n == 0) return close();
    // The first byte of a new head starts its clock; later pieces do not
    // move it, so a head sent a byte at a time still runs out.
    if (input_.empty() && discard_ == 0) arm(settings().head_timeout);
    input_.append(buffer_.data(), n);
    process();
  }

  void process() {
    if (discard_ > 0) {
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(discard_, input_.size()));
      input_.erase(0, k);
      discard_ -= k;
      if (discard_ > 0) return read_more();
      if (!input_.empty()) arm(settings().head_timeout);
    }
    if (input_.empty()) {
      arm_idle();
      return read_more();
    }
    HeadParse parsed = parse_request_head(input_);
    if (parsed.state == HeadParse::State::Invalid) return answer_and_close(text_response(400, "Bad Request"));
    if (parsed.state == HeadParse::State::Incomplete) {
      if (input_.size() > settings().max_head_bytes)
        return answer_and_close(text_response(431, "Request Header Fields Too Large"));
      return read_more();
    }
    if (parsed.consumed > settings().max_head_bytes)
      return answer_and_close(text_response(431, "Request Header Fields Too Large"));
    // No request is answered before the owner check has: the head stays
    // where it is, nothing more is read, and it is taken again once the
    // answer comes (the head's time limit bounds the wait).
    if (peer_ == Peer::Asking) {
      head_waits_ = true;
      return;
    }
    input_.erase(0, parsed.consumed);
    const RequestHead& head = parsed.head;
    // A page that reached us under a name of its own (rebound to 127.0.0.1)
    // gets nothing; its connection ends.
    if (!names_loopback_listener(head, shared_.port)) {
      logging::warn(settings().log_target, "{} Refused a request for another host: {}", settings().log_prefix,
                    logging::quoted(std::string(head.header("Host").value_or(""))));
      return answer_and_close(text_response(421, "Misdirected Request"));
    }
    // Only the user's own programs (the web view) are answered: an address
    // that reached another local user (a log line, a command line) reads
    // nothing.
    if (peer_ != Peer::Users) {
      logging::warn(settings().log_target, "{} Refused a request from a program of another user",
                    settings().log_prefix);
      return answer_and_close(text_response(403, "Forbidden"));
    }

    keep_alive_ = head.version_minor >= 1 ? !lists_token(head.header("Connection"), "close")
                                          : lists_token(head.header("Connection"), "keep-alive");
    // Request body framing: dropped when small, else the connection ends
    // after the answer.
    if (head.header("Transfer-Encoding") || head.header("Expect")) {
      keep_alive_ = false;
    } else if (auto length = head.header("Content-Length")) {
      std::uint64_t n = 0;
      auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (err != std::errc() || end != length->data() + length->size() || head.count("Content-Length") > 1)
        return answer_and_close(text_response(400, "Bad Request"));
      if (n > settings().max_body_bytes) keep_alive_ = false;
      else discard_ = n;
    }

    HttpResponse response;
    try {
      response = shared_.handler(head);
    } catch (const std::exception& e) {
      logging::error(settings().log_target, "{} Handler failed: {}", settings().log_prefix, e.what());
      response = text_response(500, "Internal Server Error");
    }
    if (head.method == "HEAD") {
      response.body.clear();
      response.file.reset();
    }
    send(std::move(response));
  }

  void answer_and_close(HttpResponse response) {
    keep_alive_ = false;
    send(std::move(response));
  }

  void send(HttpResponse response) {
    out_.clear();
    fmt::format_to(std::back_inserter(out_), "HTTP/1.1 {}\r\n", status_and_reason(response.status));
    for (const auto& [name, value] : response.headers) fmt::format_to(std::back_inserter(out_), "{}: {}\r\n", name, value);
    if (!keep_alive_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    file_ = std::move(response.file);
    if (!file_) out_ += response.body;
    arm(settings().send_timeout);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) return self->close();
                        if (self->file_) return self->send_file();
                        self->answered();
                      });
  }

  // The body is copied through a buffer of the serving thread (pread, then
  // send) rather than spliced with sendfile(2): spliced pages stay shared
  // with the page cache until the peer reads them, so a file cut short while
  // it streams would have the tail of its last page zeroed under data
  // already queued, and the peer would get zeros the file never held. A
  // copied piece holds what the file held when it was read; a file that
  // ends early ends the answer short. What the socket did not take is read
  // again next time, so the buffer (small enough to stay in the processor's
  // cache) is shared by every connection of the thread.
  void send_file() {
    thread_local std::vector<char> buffer(kChunkBytes);
    for (int turn = 0; turn < kChunksPerTurn; ++turn) {
      if (file_->length == 0) return answered();
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_->length, buffer.size()));
      ssize_t n = ::pread(file_->fd.get(), buffer.data(), want, static_cast<off_t>(file_->offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The file ended before the promised length (truncated while being
        // served), or the read failed: the answer cannot be completed.
        if (n == 0)
          logging::warn(settings().log_target, "{} File ended {} bytes early; closing the connection",
                        settings().log_prefix, file_->length);
        return close();
      }
      ssize_t sent = ::send(socket_.native_handle(), buffer.data(), static_cast<std::size_t>(n),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return close();
      if (sent > 0) {
        file_->offset += static_cast<std::uint64_t>(sent);
        file_->length -= static_cast<std::uint64_t>(sent);
        sent_more();
        if (sent == n) continue;
      }
      // The socket is full: go on when the peer has taken some.
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
        if (self->closed_) return;
        if (ec) return self->close();
        self->send_file();
      });
      return;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->closed_) self->send_file();
    });
  }

  void answered() {
    file_.reset();
    if (!keep_alive_) return linger_close();
    process();
  }

  // Ends our side, then drops what the peer still sends for a moment, so
  // unread request bytes do not turn the close into a reset that could
  // destroy the answer before the peer has read it.
  void linger_close() {
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    arm(std::chrono::duration_cast<Clock::duration>(kLingerTime));
    drain();
  }
  void drain() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Shared& shared_;
  std::array<char, 16384> buffer_{};
  std::string input_;
  std::string out_;
  std::optional<FileSlice> file_;
  std::uint64_t discard_ = 0;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool idle_ = false;
  bool registered_ = false;
  // Who made the other end: asked once, as the connection starts.
  enum class Peer { Asking, Users, Other } peer_ = Peer::Asking;
  bool head_waits_ = false;  // a whole head waits for that answer
  Clock::time_point armed_at_{};
  std::list<std::weak_ptr<Connection>>::iterator position_;
};

void Shared::shorten_idle() {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (now - last_sweep < kSweepGap) return;
    last_sweep = now;
    for (auto& weak : connections)
      if (auto c = weak.lock()) targets.push_back(std::move(c));
  }
  for (auto& c : targets) c->post_shorten_idle();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

HttpResponse text_response(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}};
  r.body = std::move(body);
  return r;
}

struct HttpServer::Impl {
  // Declared first: destroyed after every connection that refers to it.
  Shared shared;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // After the contexts: destroyed first, with the connections its waiting
  // lookups hold, while their sockets' contexts still exist.
  asio::io_context owner_checks{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::vector<std::thread> threads;
  std::size_t next = 0;
  unsigned short port = 0;
  std::once_flag stopped;

  Impl(HttpHandler handler, const HttpServerOptions& options)
      : shared{Settings(options), std::move(handler), {}} {}

  // Asio accepts without close-on-exec, which would let every child started
  // meanwhile (the web view's helper processes among them) hold the
  // connection: we wait for the listener with Asio and accept ourselves.
  void accept() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](asio::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      int fd = -1;
      if (!ec) {
        fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED))
          return accept();  // the peer went away, or another wake-up took it
        if (fd < 0) ec = asio::error_code(errno, asio::system_category());
      }
      if (ec) {
        // Out of descriptors or memory: wait a little and go on; the
        // connection stays queued in the listener meanwhile.
        logging::error(shared.settings.log_target, "{} Server error: {}", shared.settings.log_prefix, ec.message());
        retry->expires_after(kAcceptRetry);
        retry->async_wait([this](const asio::error_code& e) {
          if (!e) accept();
        });
        return;
      }
      asio::io_context& target = *contexts[next];
      next = (next + 1) % contexts.size();
      tcp::socket socket(target);
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        return accept();
      }
      if (shared.open.load() >= shared.settings.max_connections) {
        refuse(socket);
      } else {
        const std::size_t open = shared.open.fetch_add(1) + 1;
        auto connection = std::make_shared<Connection>(std::move(socket), shared);
        asio::post(target, [connection] { connection->start(); });
        if (open >= shared.busy_mark()) shared.shorten_idle();
      }
      accept();
    });
  }

  // Best effort: one non-blocking send of a fixed answer, then close.
  static void refuse(tcp::socket& socket) {
    (void)::send(socket.native_handle(), kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  void stop() {
    std::call_once(stopped, [this] {
      if (!contexts.empty()) {
        asio::post(*contexts[0], [this] {
          asio::error_code ec;
          if (acceptor) acceptor->close(ec);
          if (retry) retry->cancel();
        });
      }
      for (auto& c : contexts) c->stop();
      owner_checks.stop();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    });
  }
};

runtime::Result<std::unique_ptr<HttpServer>> HttpServer::start(const std::string& address, unsigned short port,
                                                               HttpHandler handler, HttpServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handler), options);
  for (std::size_t i = 0; i < impl->shared.settings.threads; ++i)
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::error_code ec;
  auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return runtime::Err(ec.message());
  tcp::acceptor acceptor(*impl->contexts[0]);
  tcp::endpoint endpoint(ip, port);
  // Opened by us, with close-on-exec from the start (Asio's open sets none).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return runtime::Err(platform::os_error_text(errno));
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return runtime::Err(platform::os_error_text(ec.value()));
  impl->port = acceptor.local_endpoint(ec).port();
  impl->shared.port = impl->port;
  impl->shared.owner_checks = &impl->owner_checks;
  impl->acceptor.emplace(std::move(acceptor));
  impl->retry.emplace(*impl->contexts[0]);
  impl->accept();
  try {
    std::vector<asio::io_context*> runs;
    for (auto& context : impl->contexts) runs.push_back(context.get());
    runs.push_back(&impl->owner_checks);
    for (asio::io_context* context : runs) {
      impl->threads.emplace_back([c = context] {
        auto guard = asio::make_work_guard(*c);
        for (;;) {
          try {
            c->run();
            return;
          } catch (const std::exception& e) {
            // A handler threw past its own guard; the thread keeps serving.
            logging::error("app_core::local_server", "[LocalServer] Server error: {}", e.what());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // No thread to give: the ones started are stopped and joined (a
    // joinable thread destroyed would end the program).
    impl->stop();
    return runtime::Err("cannot start the server's threads: " + e.code().message());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() { stop(); }

unsigned short HttpServer::port() const { return impl_->port; }
std::size_t HttpServer::open_connections() const { return impl_->shared.open.load(); }
void HttpServer::stop() { impl_->stop(); }

}  // namespace app_core::media_server
