#include "app_core/media_server/oauth_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app_core/app_brand.h"
#include "app_core/file_ops/local_fs.h"
#include "app_core/media_server/http_head.h"
#include "platform/held_connections.h"
#include "platform/loopback.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "shell/plugin.h"
#include "shell/window.h"

namespace app_core::media_server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxHeaderFields = 32;
constexpr std::chrono::seconds kSendLimit{2};
constexpr std::string_view kMisdirectedAnswer =
    "HTTP/1.1 421 Misdirected Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
    "Connection: close\r\n\r\nMisdirected Request\n";
constexpr std::string_view kForbiddenAnswer =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
    "Connection: close\r\n\r\nForbidden\n";

// A running listener: its sockets (127.0.0.1 and ::1), the wake-up used by a
// cancel, its thread.
struct Listener {
  std::vector<int> listen_fds;
  int wake_fd = -1;
  unsigned short port = 0;
  ~Listener() {
    for (int fd : listen_fds) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

std::mutex g_mutex;
std::map<unsigned short, std::shared_ptr<Listener>> g_listeners;

// The address the page reports, shown in a log line: scheme, host and path
// only, never the query or fragment that carry the sign-in code.
std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Whether the reported address is a page of this listener: "http://", one
// of its own names and our port. Our own page reports its own address;
// anything else did not come from it.
bool is_own_page(std::string_view url, unsigned short port) {
  return platform::is_own_loopback_origin(url.substr(0, url.find_first_of("/?#", std::string_view("http://").size())),
                                          port);
}

enum class Outcome { Pending, Done, Stop };

// Looks at what arrived on a held connection so far and answers a whole
// head. Stop when it carried our own callback; Done when the connection is
// finished with (answered, or closed unanswered).
Outcome serve_connection(const platform::HeldConnection& c, const Listener& listener,
                         const OAuthListenerConfig& config, const OAuthCallback& callback) {
  HeadParse parsed = parse_request_head(c.bytes);
  if (parsed.state == HeadParse::State::Incomplete && c.bytes.size() <= config.max_head_bytes)
    return Outcome::Pending;
  if (parsed.state != HeadParse::State::Complete) return Outcome::Done;  // closed unanswered
  const RequestHead& head = parsed.head;
  // A head with more fields than a browser sends is no request of ours.
  if (head.headers.size() > kMaxHeaderFields) return Outcome::Done;
  // A page that reached us under a name of its own (rebound to 127.0.0.1)
  // is refused before anything is read from its request.
  if (!names_loopback_listener(head, listener.port)) {
    logging::warn(kOAuthTarget, "Refused a request for another host: {}",
                  logging::quoted(std::string(head.header("Host").value_or(""))));
    (void)platform::send_within(c.fd, kMisdirectedAnswer, kSendLimit);
    return Outcome::Done;
  }

  // A page of another site may load ours in a hidden frame (or as an image)
  // at an address of its choosing, and our page there would report that
  // address as the callback: only a window's navigation to us gets the page.
  // The report itself is our page's fetch, a sub-resource by nature, and
  // passes the checks below instead.
  if (head.path() != "/cb" && is_browser_subresource(head)) {
    logging::warn(kOAuthTarget, "Refused a request another page made for a part of itself: {}",
                  logging::quoted(std::string(head.header("Sec-Fetch-Dest").value_or(""))));
    (void)platform::send_within(c.fd, kForbiddenAnswer, kSendLimit);
    return Outcome::Done;
  }

  auto full_url = head.header("Full-Url");
  auto origin = head.header("Origin");
  const bool own_request = !origin || platform::is_own_loopback_origin(*origin, listener.port);
  if (head.path() == "/cb" && full_url && own_request) {
    // Any local program may write our own name too: only one of the user's
    // (the browser runs as the user) reaches an outcome that ends the
    // listener, an empty report included.
    if (platform::loopback_peer_owner(c.fd) != platform::LoopbackOwner::Own) {
      logging::warn(kOAuthTarget, "Ignoring a callback report from a program of another user");
      (void)platform::send_within(c.fd, kForbiddenAnswer, kSendLimit);
      return Outcome::Done;
    }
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
  // Bounded, since every other connection waits meanwhile; the page fits a
  // fresh socket's buffer, so only a peer that has gone fails here.
  if (!platform::send_within(c.fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", page.size()) + page,
                             kSendLimit))
    logging::error(kOAuthTarget, "Failed to write OAuth callback response: {}", file_ops::os_error_text(errno));
  return Outcome::Done;
}

// The listener's loop: every held connection is read as its bytes arrive,
// each within its own read limit, so neither a silent peer nor one that
// stalls mid-request holds the others up.
void serve(std::shared_ptr<Listener> listener, OAuthListenerConfig config, OAuthCallback callback) {
  std::vector<platform::HeldConnection> held;
  bool stop = false;
  while (!stop) {
    auto now = Clock::now();
    std::vector<pollfd> fds = {{listener->wake_fd, POLLIN, 0}};
    for (int fd : listener->listen_fds) fds.push_back({fd, POLLIN, 0});
    const std::size_t first_held = fds.size();
    auto next = Clock::time_point::max();  // the nearest read limit
    for (const auto& c : held) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(
          std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      logging::error(kOAuthTarget, "Error reading incoming connection: {}", file_ops::os_error_text(errno));
      break;
    }
    if (n > 0 && fds[0].revents) break;  // cancelled
    now = Clock::now();
    // Reads first, from the back (indices shift as connections end).
    for (std::size_t i = held.size(); n > 0 && i-- > 0;) {
      if (fds[first_held + i].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!platform::read_waiting(held[i])) {
          platform::drop_connection(held, i);
          continue;
        }
        Outcome outcome = serve_connection(held[i], *listener, config, callback);
        if (outcome == Outcome::Stop) {
          stop = true;
          break;
        }
        if (outcome == Outcome::Done) {
          platform::drop_connection(held, i);
          continue;
        }
      }
    }
    if (stop) break;
    for (std::size_t i = held.size(); i-- > 0;)
      if (now >= held[i].deadline) platform::drop_connection(held, i);
    for (std::size_t l = 0; n > 0 && l < listener->listen_fds.size(); ++l) {
      if (!(fds[1 + l].revents & POLLIN)) continue;
      auto end = platform::accept_waiting(listener->listen_fds[l], held, config.max_connections,
                                          Clock::now() + config.read_timeout);
      if (end == platform::AcceptEnd::OutOfDescriptors || end == platform::AcceptEnd::Failed) {
        logging::error(kOAuthTarget, "Error reading incoming connection: {}", file_ops::os_error_text(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  platform::drop_all_connections(held);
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
  // The page names "localhost", which the browser may try on ::1 first.
  auto bound = platform::listen_on_loopback(config.ports);
  if (bound.fds.empty()) return runtime::Err(file_ops::os_error_text(bound.error));
  auto listener = std::make_shared<Listener>();
  listener->listen_fds = std::move(bound.fds);
  const unsigned short port = bound.port;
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
