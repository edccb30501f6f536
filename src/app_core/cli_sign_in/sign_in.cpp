#include "app_core/cli_sign_in/sign_in.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "app_core/cli_requests/redirects.h"
#include "app_core/cli_shim.h"
#include "platform/random_id.h"
#include "text/http_status.h"
#include "text/terminal.h"
#include "records/record.h"
#include "records/nesting.h"

namespace app_core::cli_sign_in {
namespace {

constexpr std::string_view kProbeLink = "https://example.com/";
// How often an opener still running during the wait is looked at.
constexpr std::chrono::milliseconds kLateOpenerSlice{100};

std::string base64url(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

void random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
    else if (errno != EINTR) std::abort();  // no randomness: never sign in with a guessable state
  }
}

}  // namespace

SignInSettings sign_in_settings_from_environment() {
  SignInSettings s;
  if (const char* v = std::getenv("VELMORA_SIGN_IN_REDIRECT_HOST"); v && std::string_view(v) == "127.0.0.1")
    s.redirect_host = v;
  if (const char* v = std::getenv("VELMORA_SIGN_IN_PKCE"); v && std::string_view(v) == "0") s.pkce = false;
  if (const char* v = std::getenv("VELMORA_SIGN_IN_WAIT_SECONDS"); v && *v) {
    char* end = nullptr;
    long secs = std::strtol(v, &end, 10);
    if (end && *end == '\0' && secs > 0 && secs <= 3600) s.wait = std::chrono::seconds(secs);
  }
  return s;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string new_state() { return platform::random_uuid(); }

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

Pkce new_pkce() {
  unsigned char raw[32];
  random_bytes(raw, sizeof raw);
  Pkce p;
  p.verifier = base64url(raw, sizeof raw);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::string authorize_url(const SignInSettings& s, std::string_view redirect_uri, std::string_view state,
                          const std::optional<Pkce>& pkce) {
  std::string url = s.web_origin + "/api/auth/authorize?client_id=" + s.client_id +
                    "&redirect_uri=" + percent_encode(redirect_uri) +
                    "&response_type=code&scope=read&state=" + percent_encode(state);
  if (pkce) url += "&code_challenge=" + pkce->challenge + "&code_challenge_method=S256";
  return url;
}

runtime::Result<std::string> exchange_code(const net::Client& client, const SignInSettings& s, std::string_view code,
                                           std::string_view redirect_uri, const std::optional<Pkce>& pkce) {
  nlohmann::ordered_json body;
  body["grant_type"] = "authorization_code";
  body["code"] = std::string(code);
  body["client_id"] = s.client_id;
  body["redirect_uri"] = std::string(redirect_uri);
  if (pkce) body["code_verifier"] = pkce->verifier;
  net::Request req;
  req.method = net::Method::Post;
  req.url = s.web_origin + "/api/auth/token";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  // The code and its verifier are for the service alone, and so is the
  // answer: a redirect elsewhere ends the exchange.
  req.secret_body = true;
  req.max_body_bytes = 1 << 20;
  auto res = cli_requests::fetch_following(client, std::move(req));
  if (!res) return runtime::Err("\nFailed to exchange token: " + res.error().message + "\n");
  // The service's texts are cut and made inert before they reach the terminal.
  if (res->status < 200 || res->status > 299)
    return runtime::Err("\nToken exchange failed: " + text::inert(text::excerpt(res->body, 4096)) + "\n");
  auto parsed = records::from_json_text<nlohmann::json>(res->body);
  if (!parsed)
    return runtime::Err("\nFailed to parse token response: " + records::name_nesting_limit(parsed.error()) + "\n");
  nlohmann::json& answer = *parsed;
  if (!answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string() ||
      answer["access_token"].get<std::string>().empty())
    return runtime::Err("\nNo access_token in response: " +
                        text::inert(text::excerpt(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                                  4096)) +
                        "\n");
  std::string token = answer["access_token"].get<std::string>();
  // Every later run sends the token in a header: one that no header can
  // carry would be saved only to fail them all.
  if (net::check_request_headers({{"x-api-token", token}}))
    return runtime::Err(
        "\nThe service answered with a token that cannot be sent in a request header (a line break or another "
        "control character); nothing was saved.\n");
  return token;
}

namespace {

void show_address(std::ostream& err, const std::string& why, const std::string& url) {
  err << "Failed to open browser: " << why << "\n"
      << "Please visit this URL manually:\n  " << url << "\n";
  err.flush();
}

// An opener may give up long after it started (`xdg-open` waiting for a
// session bus that never answers): while the sign-in waits, its failure
// still shows the address. `mutex` guards `err` against the waiting thread.
std::jthread watch_late_opener(platform::StartedOpener opener, const std::string& url, std::ostream& err,
                               std::mutex& mutex) {
  return std::jthread([opener = std::move(opener), url, &err, &mutex](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      auto outcome = opener.outcome_within(kLateOpenerSlice);
      if (!outcome) continue;
      if (!*outcome) {
        std::lock_guard lock(mutex);
        show_address(err, outcome->error(), url);
      }
      return;
    }
  });
}

// An opener that did not fail may still have opened nothing (one that exits
// 0 on a machine without a browser, `BROWSER=echo`), or still run because it
// is the browser: the address is shown whatever it does.
void show_address_anyway(std::ostream& err, const std::string& url) {
  err << "If the browser did not open, visit this URL:\n  " << url << "\n";
  err.flush();
}

}  // namespace

std::string wait_text(std::chrono::milliseconds wait) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  const bool minutes = secs >= 60 && secs % 60 == 0;
  const auto n = minutes ? secs / 60 : secs;
  return std::to_string(n) + (minutes ? " minute" : " second") + (n == 1 ? "" : "s");
}

std::optional<platform::StartedOpener> open_in_browser(const std::string& url, std::chrono::milliseconds wait,
                                                       std::ostream& err) {
  auto opener = platform::start_opener(url);
  if (!opener) {
    show_address(err, opener.error(), url);
    return std::nullopt;
  }
  // An opener that ends with a failure within a few seconds opened nothing
  // (no display, no browser); one still running by then is opening it, or
  // is the browser, and is left to run.
  auto outcome = opener->outcome_within(wait);
  if (outcome && !*outcome) {
    show_address(err, outcome->error(), url);
    return std::nullopt;
  }
  show_address_anyway(err, url);
  if (!outcome) return std::move(*opener);
  return std::nullopt;
}

int run_sign_in(const SignInSettings& s, const net::Client& client, const SignInIo& io) {
  std::ostream& out = *io.out;
  std::ostream& err = *io.err;
  CallbackListener listener;
  auto port = listener.bind(s.listener);
  if (!port) {
    err << port.error() << "\n";
    return 1;
  }
  const std::string redirect_uri = "http://" + s.redirect_host + ":" + std::to_string(*port);
  const std::string state = new_state();
  std::optional<Pkce> pkce;
  if (s.pkce) pkce = new_pkce();
  const std::string url = authorize_url(s, redirect_uri, state, pkce);

  err << "Opening browser to log in...\n";
  err.flush();
  if (io.open_browser) {
    if (auto opened = io.open_browser(url); opened)
      show_address_anyway(err, url);
    else
      show_address(err, opened.error(), url);
  }
  std::optional<platform::StartedOpener> opener =
      io.open_browser ? std::nullopt : open_in_browser(url, s.opener_wait, err);
  err << "Waiting for authorization (press Ctrl+C to cancel)...\n";
  err.flush();

  std::mutex err_mutex;
  std::jthread late_opener;
  if (opener) late_opener = watch_late_opener(std::move(*opener), url, err, err_mutex);
  CallbackResult callback;
  std::string failure;
  auto end = listener.wait(state, s.wait, callback, failure, [&](const std::string& why) {
    std::lock_guard lock(err_mutex);
    err << "Ignored a request to the sign-in listener: " << why << "\n";
    err.flush();
  });
  // The opener runs on unwatched: what follows is ours alone to print.
  late_opener = {};
  if (end == WaitEnd::TimedOut) {
    err << "Authorization timed out (" << wait_text(s.wait) << ").\n";
    return 1;
  }
  if (end == WaitEnd::Failed) {
    err << "Authorization failed: " << text::inert(failure) << "\n";
    return 1;
  }
  if (!callback.code) {
    CallbackListener::answer(callback.fd, false, callback.code.error());
    err << "Authorization failed: " << text::inert(callback.code.error()) << "\n";
    return 1;
  }

  err << "Exchanging code for token...";
  err.flush();
  auto token = exchange_code(client, s, *callback.code, redirect_uri, pkce);
  if (!token) {
    CallbackListener::answer(callback.fd, false, "The sign-in could not be completed. See the terminal for details.");
    err << token.error();
    return 1;
  }
  auto saved = io.save_token ? io.save_token(*token) : runtime::Result<void>(runtime::Err("no place to save it"));
  if (!saved) {
    CallbackListener::answer(callback.fd, false,
                             "You are signed in, but the token could not be saved. See the terminal.");
    err << "\nWarning: could not save token: " << saved.error() << "\n"
        << "You can set it manually:\n"
        << "  export VELM_API_TOKEN=" << setup::shell_single_quote(*token) << "\n";
    // The login's purpose is the saved token: without it the command failed,
    // whatever the service said.
    return 1;
  }
  CallbackListener::answer(callback.fd, true, {});
  err << "\n";
  out << "Login successful! Token saved.\n"
      << "Run `velm auth check` to verify, or `velm summarize <URL>` to start.\n";
  return 0;
}

ProbeVerdict probe_verdict(std::optional<int> status) {
  if (!status) return {"Status: could not verify (network error)\n", 1};
  int s = *status;
  if ((s >= 200 && s <= 299) || s == 400) return {"Status: connected\n", 0};
  if (s == 401) return {"Status: token expired or invalid\n", 1};
  // Any other answer could not tell (403, 429, 5xx and the rest).
  return {"Status: could not verify (network error)\n", 1};
}

int report_token_probe(const net::Client& client, std::string_view api_base, const net::Headers& auth_headers,
                       std::ostream& out) {
  net::Request req;
  // Joined as every request of the run is: a base ending in "/" gives "//".
  req.url = std::string(api_base) + "/v1/summarize?url=" + percent_encode(kProbeLink);
  req.headers = auth_headers;
  req.on_head = [](const net::ResponseHead&) { return false; };  // the status is all we read
  auto res = cli_requests::fetch_following(client, std::move(req));
  auto verdict = probe_verdict(res ? std::optional<int>(res->status) : std::nullopt);
  out << verdict.line;
  return verdict.exit_code;
}

runtime::Result<std::string> read_token_from(std::istream& in) {
  std::string line;
  constexpr std::size_t kMax = 64 * 1024;
  char c;
  while (line.size() <= kMax && in.get(c) && c != '\n') line += c;
  if (line.size() > kMax) return runtime::Err("The token on standard input is too long");
  auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return runtime::Err("No token on standard input");
  auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

}  // namespace app_core::cli_sign_in
