/*
 * Gathers what service calls share (credentials, base address, one HTTP client) from the
 * environment, and sends the requests. build_cli_config fills a CliConfig, service_request turns
 * it and a path into a request with the auth headers, and cli_fetch runs that request with
 * interruption and a size limit. The base address is stored unjudged: api_base_problem has to be
 * asked before credentials go out to it.
 */
#include "app_core/cli_mode/cli_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "app_core/cli_mode/answers.h"
#include "app_core/cli_requests/redirects.h"
#include "app_core/cli_mode/private_folders.h"
#include "app_core/cli_mode/records.h"
#include "app_core/endpoints.h"
#include "app_core/net/url.h"
#include "runtime/runtime.h"
#include "text/utf8.h"
#include "text/ascii.h"

namespace app_core::cli_mode {

// The fallback stands for an unset, empty, zero, overflowing or partly numeric value: "10s" stops
// at the "s" and is refused. The minus sign is looked for first because strtoull accepts "-1" and
// wraps it to the largest value.
std::uint64_t count_from_env(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value || std::strchr(value, '-')) return fallback;
  char* end = nullptr;
  // strtoull leaves errno alone on success, so an ERANGE from an earlier call would reject a good
  // number.
  errno = 0;
  const unsigned long long n = std::strtoull(value, &end, 10);
  if (*end != '\0' || n == 0 || errno == ERANGE) return fallback;
  return n;
}

std::chrono::milliseconds millis_from_env(const char* name, std::chrono::milliseconds fallback) {
  const std::uint64_t ms = count_from_env(name, static_cast<std::uint64_t>(fallback.count()));
  // A larger count would turn negative in the cast below.
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return fallback;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

namespace {

bool is_loopback_host(std::string_view name) {
  const std::string host = text::ascii_lower(name);
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    const std::string part = host.substr(i, dot - i);
    // Length and digits are tested before std::stoi, which therefore cannot throw here.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

}  // namespace

CliTimeouts CliTimeouts::from_env() {
  CliTimeouts t;
  t.connect = millis_from_env("VELMORA_CLI_CONNECT_TIMEOUT_MS", t.connect);
  t.idle = millis_from_env("VELMORA_CLI_IDLE_TIMEOUT_MS", t.idle);
  return t;
}

std::string api_base_from(const std::optional<std::string>& env_value) {
  // Taken exactly as set, an empty value too: the verbs that talk to the
  // service then refuse it (`api_base_problem`) instead of quietly using
  // the default service.
  if (env_value && !text::utf8::first_fault(*env_value)) return *env_value;
  // endpoints::service_base_url reads the same variable; unset here means
  // its default.
  return service_api_base(endpoints::service_base_url());
}

std::optional<std::string> api_base_problem(const std::string& base_url) {
  auto url = net::Url::parse(base_url);
  if (!url || !url->is_http() || !url->host() || url->host()->empty()) {
    return "VELM_API_URL is not an http(s) address: " + base_url;
  }
  if (url->scheme() == "http" && !is_loopback_host(*url->host())) {
    return "Refusing VELM_API_URL " + base_url +
           ": plain http sends your credentials in clear; use https (plain http is accepted only for "
           "localhost and 127.0.0.1).";
  }
  return std::nullopt;
}

CliConfig build_cli_config() {
  CliConfig config;
  config.auth = resolve_api_auth();
  const char* env = std::getenv("VELM_API_URL");
  config.base_url = api_base_from(env ? std::optional<std::string>(env) : std::nullopt);
  const CliTimeouts timeouts = CliTimeouts::from_env();
  net::ClientOptions options;
  options.name = "velm client";
  options.max_redirects = cli_requests::kMaxRedirects;
  options.connect_timeout = timeouts.connect;
  options.stall_timeout = timeouts.idle;
  // Copies of the config share this one client.
  config.client = std::make_shared<const net::Client>(std::move(options));
  return config;
}

net::Request service_request(const CliConfig& config, net::Method method, const std::string& path) {
  net::Request request;
  request.method = method;
  // Joined as they stand, so path must bring its own leading slash.
  request.url = config.base_url + path;
  apply_auth_headers(request.headers, config.auth);
  return request;
}

tl::expected<net::Response, net::Error> cli_fetch(const CliConfig& config, net::Request request) {
  if (interrupted()) return tl::unexpected(net::Error{net::ErrorKind::Cancelled, "interrupted", false});
  request.cancel = interruption_token();
  // Zero means that the caller set no limit of its own, not that the body is unbounded.
  if (request.max_body_bytes == 0) request.max_body_bytes = max_answer_bytes();
  // Kept aside for the error text, since request is moved into the task below.
  const std::uint64_t limit = request.max_body_bytes;
  // The task holds its own reference to the client; the caller blocks in wait until it ends, and
  // an interruption reaches the transfer through request.cancel.
  auto response = runtime::spawn_blocking([client = config.client, request = std::move(request)]() mutable {
                    return cli_requests::fetch_following(*client, std::move(request));
                  }).wait();
  if (!response && response.error().kind == net::ErrorKind::TooLarge)
    response.error().message = answer_too_large_text(limit);
  return response;
}

}  // namespace app_core::cli_mode
