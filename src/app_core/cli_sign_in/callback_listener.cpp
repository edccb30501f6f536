/*
 * Takes the browser's sign-in callback over plain HTTP sockets on the loopback address. A caller
 * runs bind, then wait, and passes the descriptor it gets back to answer. Inside wait, one poll
 * loop accepts connections, gathers their bytes and hands each buffer to classify, which either
 * asks for more, refuses the request with a page of its own, or fills in the result. Every way out
 * of wait closes the listening sockets, so another wait needs another bind. The callback's own
 * connection outlives the loop and belongs to the caller until answer closes it.
 */
#include "app_core/cli_sign_in/callback_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app_core/net/url.h"
#include "app_core/media_server/http_head.h"
#include "platform/held_connections.h"
#include "platform/loopback.h"

namespace app_core::cli_sign_in {
namespace {

using Clock = std::chrono::steady_clock;

// Sends a whole response but leaves the descriptor open; closing is up to the caller. The length
// counts bytes, not characters, which is what Content-Length needs for UTF-8 text.
void respond(int fd, int status, std::string_view reason, std::string_view html) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // Best effort with a bound: the browser may have gone.
  platform::send_within(fd, head + std::string(html), std::chrono::seconds(5));
}

// Works byte by byte in one pass, so the "&" of an entity just written is not escaped again: "<b>"
// becomes "&lt;b&gt;". UTF-8 sequences pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Inserts its arguments as they are, which lets the icons be written as entities. Text from
// outside must go through html_escape first.
std::string page(std::string_view icon, std::string_view heading, std::string_view line) {
  return std::string(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Velmora Login</title><style>"
             "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
             "background:#121212;color:#e0e0e0;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}"
             ".card{background:#1e1e1e;border-radius:16px;padding:40px;box-shadow:0 8px 24px rgba(0,0,0,.4);"
             "border:1px solid #333;max-width:400px;text-align:center}"
             ".icon{font-size:48px;margin-bottom:24px}h1{color:#fff;font-size:24px;margin:0 0 12px}"
             "p{color:#a0a0a0;line-height:1.6;margin:0}</style></head><body><div class=\"card\"><div class=\"icon\">") +
         std::string(icon) + "</div><h1>" + std::string(heading) + "</h1><p>" + std::string(line) +
         "</p></div></body></html>";
}

using Conn = platform::HeldConnection;

// Incomplete keeps the connection for more bytes. Ignored means a refusal has been sent and `why`
// is set, so the connection can go. Callback means `result` is filled and nothing has been sent
// yet.
enum class Verdict { Incomplete, Ignored, Callback };

// Looks at what arrived on a connection so far.
Verdict classify(Conn& c, std::size_t max_bytes, std::uint16_t port, std::string_view expected_state,
                 CallbackResult& result, std::string& why) {
  auto end = c.bytes.find("\r\n\r\n");
  auto end_lf = c.bytes.find("\n\n");
  // Either kind of blank line ends the gathering; whether the head is acceptable is left to
  // parse_request_head.
  bool complete = end != std::string::npos || end_lf != std::string::npos;
  if (!complete) {
    // Bounds a head that never ends: with a limit of 4096, 4096 bytes still wait for more and 4097
    // are refused.
    if (c.bytes.size() > max_bytes) {
      respond(c.fd, 431, "Request Header Fields Too Large", failure_page("The request is too long."));
      why = "a request longer than " + std::to_string(max_bytes) + " bytes";
      return Verdict::Ignored;
    }
    return Verdict::Incomplete;
  }
  // The same limit for a request whose end has arrived; bytes after the blank line count too.
  if (c.bytes.size() > max_bytes) {
    respond(c.fd, 431, "Request Header Fields Too Large", failure_page("The request is too long."));
    why = "a request longer than " + std::to_string(max_bytes) + " bytes";
    return Verdict::Ignored;
  }
  // A page that reached us under a name of its own (rebound to 127.0.0.1)
  // is refused before its query is looked at.
  auto parsed = media_server::parse_request_head(c.bytes);
  if (parsed.state != media_server::HeadParse::State::Complete) {
    respond(c.fd, 400, "Bad Request", failure_page("Only the sign-in callback is served here."));
    why = "a request that does not read";
    return Verdict::Ignored;
  }
  if (!media_server::names_loopback_listener(parsed.head, port)) {
    respond(c.fd, 421, "Misdirected Request", failure_page("This address is not the sign-in's."));
    why = "a request for another host";
    return Verdict::Ignored;
  }
  const std::string_view target = parsed.head.target;
  if (parsed.head.method != "GET") {
    respond(c.fd, 405, "Method Not Allowed", failure_page("Only the sign-in callback is served here."));
    why = "a request that is not GET";
    return Verdict::Ignored;
  }
  // "/?code=a&state=b#x" splits into path "/" and query "code=a&state=b". Without a "?", the path
  // is the whole target and the query is empty.
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  if (path != "/") {
    respond(c.fd, 404, "Not Found", failure_page("Only the sign-in callback is served here."));
    why = "a request for another path";
    return Verdict::Ignored;
  }
  // The pointers below point into `pairs`, so it must stay unchanged while they are used. A
  // repeated "code" or "error" leaves the last one standing, while "state" is counted.
  auto pairs = net::parse_form_pairs(query);
  const std::string* state = nullptr;
  std::size_t states = 0;
  const std::string* code = nullptr;
  const std::string* error = nullptr;
  const std::string* description = nullptr;
  for (const auto& [k, v] : pairs) {
    if (k == "state") {
      ++states;
      state = &v;
    } else if (k == "code") {
      code = &v;
    } else if (k == "error") {
      error = &v;
    } else if (k == "error_description") {
      description = &v;
    }
  }
  // The count is tested first because `state` is null when there was none. "state=a&state=b" is
  // refused even if one of them is the expected value.
  if (states != 1 || *state != expected_state) {
    respond(c.fd, 400, "Bad Request",
            failure_page("This sign-in answer is not the one velm is waiting for. Start the sign-in again from "
                         "the terminal if it does not finish."));
    why = states == 0 ? "a request without the sign-in state"
                      : "State mismatch — possible CSRF attack";
    return Verdict::Ignored;
  }
  // The state is on the browser's command line, which every local user may
  // read: only a program of the user's (the browser) hands over the answer.
  if (platform::loopback_peer_owner(c.fd) != platform::LoopbackOwner::Own) {
    respond(c.fd, 403, "Forbidden", failure_page("Only the sign-in callback of your own browser is taken here."));
    why = "a callback from a program of another user";
    return Verdict::Ignored;
  }
  result.fd = c.fd;
  // An error wins over a code, and an empty code counts as missing. "error=access_denied" alone
  // gives "access_denied: Unknown error". A failure is still a Callback: it ends the wait.
  if (error)
    result.code = runtime::Err(*error + ": " + (description ? *description : std::string("Unknown error")));
  else if (code && !code->empty())
    result.code = *code;
  else
    result.code = runtime::Err("No authorization code in callback");
  return Verdict::Callback;
}

}  // namespace

std::string success_page() {
  return page("&#x1F389;", "Login Successful!", "You can close this window and return to your terminal.");
}

// Escapes `message`, since it may carry text taken from the callback's query.
std::string failure_page(std::string_view message) {
  return page("&#x26A0;&#xFE0F;", "Login Failed", html_escape(message));
}

CallbackListener::~CallbackListener() { close(); }

// Clearing the list makes a repeated call harmless; otherwise it could close a descriptor number
// that has since been reused.
void CallbackListener::close() {
  for (int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
}

runtime::Result<std::uint16_t> CallbackListener::bind(const ListenerSettings& settings) {
  close();
  // Kept because wait reads the size, count and time limits from here.
  settings_ = settings;
  // The redirect names "localhost", which the browser may try on ::1 first.
  auto bound = platform::listen_on_loopback(settings.ports, settings.also_ipv6);
  if (!bound.fds.empty()) {
    listen_fds_ = std::move(bound.fds);
    port_ = bound.port;
    return port_;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < settings.ports.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(settings.ports[i]);
  }
  return runtime::Err("Failed to bind to any port in " + list + "]");
}

// Runs on the caller's thread, and so does `on_ignored`: a slow one holds up every connection.
// `failure` is set only for Failed, `result` only for Callback.
WaitEnd CallbackListener::wait(std::string_view expected_state, std::chrono::milliseconds timeout,
                               CallbackResult& result, std::string& failure,
                               const std::function<void(const std::string&)>& on_ignored) {
  const auto until = Clock::now() + timeout;
  std::vector<Conn> conns;
  auto drop = [&](std::size_t i) { platform::drop_connection(conns, i); };
  auto drop_all = [&] { platform::drop_all_connections(conns); };
  while (true) {
    auto now = Clock::now();
    if (now >= until) {
      drop_all();
      close();
      return WaitEnd::TimedOut;
    }
    auto next = until;
    for (const auto& c : conns) next = std::min(next, c.deadline);
    std::vector<pollfd> fds;
    for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    // The cast drops fractions, so 0.4 ms left would become 0 and make poll spin; adding 1
    // prevents that.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 1000)));
    // An interrupting signal is no failure.
    if (n < 0 && errno != EINTR) {
      failure = std::string("Accept failed: ") + std::strerror(errno);
      drop_all();
      close();
      return WaitEnd::Failed;
    }
    now = Clock::now();
    // Reads first (indices shift as connections end).
    for (std::size_t i = conns.size(); i-- > 0;) {
      // `fds` lists the listeners first, then the connections in order. Walking backwards keeps
      // the lower indices matched when an entry is removed.
      pollfd& p = fds[listen_fds_.size() + i];
      Conn& c = conns[i];
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!platform::read_waiting(c)) {
          drop(i);
          continue;
        }
        std::string why;
        switch (classify(c, settings_.max_request_bytes, port_, expected_state, result, why)) {
          case Verdict::Incomplete:
            break;
          case Verdict::Ignored:
            // The callback is optional, and calling an empty std::function throws.
            if (on_ignored) on_ignored(why);
            drop(i);
            continue;
          case Verdict::Callback:
            // Erased rather than dropped, because `result.fd` is this same descriptor and must
            // stay open for answer.
            conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            drop_all();
            close();
            return WaitEnd::Callback;
        }
      }
      // Reached only while the connection is still held, as the cases that remove it continue or
      // return.
      if (now >= c.deadline) drop(i);
    }
    // Runs after the reads, because a newly accepted connection has no entry in `fds` until the
    // next round.
    for (std::size_t l = 0; l < listen_fds_.size(); ++l) {
      if (!(fds[l].revents & POLLIN)) continue;
      // Idle connections another program holds open never keep the
      // browser's callback out: the oldest that has sent nothing gives way.
      auto end = platform::accept_waiting(listen_fds_[l], conns, settings_.max_connections,
                                          Clock::now() + settings_.connection_timeout);
      if (end == platform::AcceptEnd::Failed) {
        failure = std::string("Accept failed: ") + std::strerror(errno);
        drop_all();
        close();
        return WaitEnd::Failed;
      }
      // The pending connection keeps the listener readable, so without a pause the loop would spin
      // until a descriptor is freed.
      if (end == platform::AcceptEnd::OutOfDescriptors) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// Call it once per callback, as it closes `fd`; -1, the default in CallbackResult, is ignored. A
// failed sign-in is also sent with status 200, and only the page tells them apart.
void CallbackListener::answer(int fd, bool success, std::string_view message) {
  if (fd < 0) return;
  if (success)
    respond(fd, 200, "OK", success_page());
  else
    respond(fd, 200, "OK", failure_page(message));
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace app_core::cli_sign_in
