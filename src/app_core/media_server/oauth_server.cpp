#include "app_core/media_server/oauth_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app_core/app_brand.h"
#include "app_core/file_ops/local_fs.h"
#include "app_core/media_server/http_head.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "shell/plugin.h"
#include "shell/window.h"

namespace app_core::media_server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxHeaderFields = 32;

// A running listener: its socket, the wake-up used by a cancel, its thread.
struct Listener {
  int listen_fd = -1;
  int wake_fd = -1;
  unsigned short port = 0;
  ~Listener() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

std::mutex g_mutex;
std::map<unsigned short, std::shared_ptr<Listener>> g_listeners;

int bind_loopback(unsigned short port, int& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until `fd` is readable, the listener is woken, or `deadline` passes.
// True when `fd` is readable.
bool wait_readable(int fd, int wake_fd, Clock::time_point deadline, bool& woken) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (p[1].revents) {
      woken = true;
      return false;
    }
    return true;
  }
}

// The address the page reports, shown in a log line: scheme, host and path
// only, never the query or fragment that carry the sign-in code.
std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Whether the reported address is a page of this listener: "http://" and
// "localhost" or "127.0.0.1" with our port. Our own page reports its own
// address; anything else did not come from it.
bool is_own_page(std::string_view url, unsigned short port) {
  for (std::string_view host : {"localhost", "127.0.0.1"}) {
    std::string origin = fmt::format("http://{}:{}", host, port);
    if (url.substr(0, origin.size()) == origin &&
        (url.size() == origin.size() || std::string_view("/?#").find(url[origin.size()]) != std::string_view::npos))
      return true;
  }
  return false;
}

bool is_own_origin(std::string_view origin, unsigned short port) {
  return origin == fmt::format("http://localhost:{}", port) || origin == fmt::format("http://127.0.0.1:{}", port);
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logging::error(kOAuthTarget, "Failed to write OAuth callback response: {}", file_ops::os_error_text(errno));
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

enum class Outcome { Continue, Stop };

// Serves one connection. Stop when it carried our own callback.
Outcome serve_connection(int fd, const Listener& listener, const OAuthListenerConfig& config,
                         const OAuthCallback& callback, bool& woken) {
  std::string bytes;
  const auto deadline = Clock::now() + config.read_timeout;
  HeadParse parsed;
  char buf[4096];
  for (;;) {
    parsed = parse_request_head(bytes);
    if (parsed.state != HeadParse::State::Incomplete || bytes.size() > config.max_head_bytes) break;
    if (!wait_readable(fd, listener.wake_fd, deadline, woken)) return Outcome::Continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logging::error(kOAuthTarget, "Error reading incoming connection: {}", file_ops::os_error_text(errno));
      return Outcome::Continue;
    }
    if (n == 0) return Outcome::Continue;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (parsed.state != HeadParse::State::Complete) return Outcome::Continue;  // closed unanswered
  const RequestHead& head = parsed.head;
  // A head with more fields than a browser sends is no request of ours.
  if (head.headers.size() > kMaxHeaderFields) return Outcome::Continue;

  auto full_url = head.header("Full-Url");
  auto origin = head.header("Origin");
  const bool own_request = !origin || is_own_origin(*origin, listener.port);
  if (head.path() == "/cb" && full_url && own_request) {
    std::string url = text::utf8::lossy_per_byte(*full_url);
    if (url.empty()) return Outcome::Stop;
    if (is_own_page(url, listener.port)) {
      callback(std::move(url));
      return Outcome::Stop;
    }
    logging::warn(kOAuthTarget, "Ignoring a callback report for another address: {}",
                  logging::quoted(without_query(url)));
  } else if (head.path() == "/cb") {
    logging::error(kOAuthTarget,
                   "Client fetched callback path but the request didn't contain the expected header.");
  }
  auto host = head.header("Host");
  const bool localhost = host && host->substr(0, 9) == "localhost";
  std::string page = page_with_reporting_script(config.page, localhost ? "localhost" : "127.0.0.1", listener.port);
  send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", page.size()) + page);
  return Outcome::Continue;
}

void serve(std::shared_ptr<Listener> listener, OAuthListenerConfig config, OAuthCallback callback) {
  bool woken = false;
  while (!woken) {
    bool ready = wait_readable(listener->listen_fd, listener->wake_fd, Clock::time_point::max(), woken);
    if (!ready) continue;
    int fd = ::accept4(listener->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN)
        logging::error(kOAuthTarget, "Error reading incoming connection: {}", file_ops::os_error_text(errno));
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Outcome outcome = serve_connection(fd, *listener, config, callback, woken);
    ::close(fd);
    if (outcome == Outcome::Stop) break;
  }
  std::lock_guard lock(g_mutex);
  auto it = g_listeners.find(listener->port);
  if (it != g_listeners.end() && it->second == listener) g_listeners.erase(it);
  // The listening socket closes with the last handle, here or in a cancel.
}

}  // namespace

std::string page_with_reporting_script(std::string_view page, std::string_view host, unsigned short port) {
  const std::string script = fmt::format(
      R"(<script>fetch("http://{}:{}/cb",{{headers:{{"Full-Url":window.location.href}}}})</script>)", host, port);
  std::string out;
  constexpr std::string_view kHead = "<head>";
  if (page.find(kHead) != std::string_view::npos) {
    for (std::size_t pos = 0;;) {
      auto at = page.find(kHead, pos);
      if (at == std::string_view::npos) {
        out.append(page.substr(pos));
        break;
      }
      out.append(page.substr(pos, at + kHead.size() - pos));
      out += script;
      pos = at + kHead.size();
    }
    return out;
  }
  if (auto body = page.find("<body>"); body != std::string_view::npos) {
    out.append(page.substr(0, body));
    out += "<head>" + script + "</head>";
    out.append(page.substr(body));
    return out;
  }
  return "<head>" + script + "</head>" + std::string(page);
}

runtime::Result<unsigned short> start_oauth_listener(OAuthListenerConfig config, OAuthCallback callback) {
  int error = EADDRINUSE;
  int fd = -1;
  unsigned short port = 0;
  for (unsigned short p : config.ports) {
    fd = bind_loopback(p, error);
    if (fd >= 0) {
      port = p;
      break;
    }
  }
  if (fd < 0) return runtime::Err(file_ops::os_error_text(error));
  auto listener = std::make_shared<Listener>();
  listener->listen_fd = fd;
  listener->port = port;
  listener->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener->wake_fd < 0) return runtime::Err(file_ops::os_error_text(errno));
  {
    std::lock_guard lock(g_mutex);
    g_listeners[port] = listener;
  }
  std::thread(serve, listener, std::move(config), std::move(callback)).detach();
  return port;
}

bool cancel_oauth_listener(unsigned short port) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_listeners.find(port);
    if (it == g_listeners.end()) return false;
    listener = it->second;
    g_listeners.erase(it);
  }
  // Wakes the thread, which ends and lets the socket go.
  std::uint64_t one = 1;
  (void)!::write(listener->wake_fd, &one, sizeof one);
  return true;
}

shell::Plugin oauth_plugin() {
  shell::Plugin plugin;
  plugin.name = "oauth";
  plugin.commands = {"cancel"};
  plugin.invoke = [](const shell::App&, shell::InvokeMessage message, shell::Resolver resolver) {
    if (message.command != "cancel") return false;
    const auto& args = message.args;
    if (!args.is_object() || !args.contains("port") || !args["port"].is_number_unsigned() ||
        args["port"].get<std::uint64_t>() > 65535) {
      resolver.reject("invalid args `port` for command `cancel`: expected a port number");
      return true;
    }
    const auto port = args["port"].get<unsigned short>();
    if (cancel_oauth_listener(port)) {
      logging::info(kOAuthTarget, "OAuth server on port {} cancelled", port);
      resolver.resolve(nullptr);
    } else {
      resolver.reject(fmt::format("No OAuth server is listening on port {}", port));
    }
    return true;
  };
  return plugin;
}

runtime::Result<std::uint16_t> start_oauth_server(const shell::App& app, shell::Window window) {
  logging::info(kOAuthTarget, "Starting OAuth server...");
  const std::string& identifier = app.config().identifier;
  const std::string scheme = app_config::app_brand_deep_link_scheme(identifier);
  const std::string brand = app_config::app_brand_name(identifier);
  logging::info(kOAuthTarget, "Detected app: {} (identifier: {})", brand, identifier);
  logging::info(kOAuthTarget, "Using deep link scheme: {}", scheme);

  OAuthListenerConfig config;
  config.page = login_success_page(brand, scheme);
  auto callback = [window = std::move(window)](std::string url) {
    logging::info(kOAuthTarget, "Received OAuth callback URL: {}", without_query(url));
    if (auto emitted = window.emit("oauth-callback", url); emitted) {
      logging::info(kOAuthTarget, "Successfully emitted oauth-callback event");
    } else {
      logging::error(kOAuthTarget, "Failed to emit oauth-callback event: {}", emitted.error());
    }
  };
  auto port = start_oauth_listener(std::move(config), std::move(callback));
  if (!port) {
    logging::error(kOAuthTarget, "Failed to start OAuth server: {}", port.error());
    std::string text = "Failed to start OAuth server: " + port.error();
    logging::error(kOAuthTarget, "{}", text);
    return runtime::Err(std::move(text));
  }
  logging::info(kOAuthTarget, "OAuth server started successfully on port: {}", *port);
  return *port;
}

}  // namespace app_core::media_server
