// What every flow of a `velm` run shares: the service's base address, the
// credentials and one HTTP client (`CliConfig`), and the two streams it
// prints to (`Console`).
//
//   net::Request req = service_request(config, net::Method::Post, "/v1/summarize");
//   req.body = ...;
//   auto res = cli_fetch(config, req);          // waits on the blocking pool
//   if (!res) { console.err << "\nRequest failed: " << res.error().message << "\n"; return 1; }
//   return print_summary_response(*res, json, console);   (printers.h)
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "app_core/cli_mode/credentials.h"
#include "app_core/net/client.h"
#include "runtime/result.h"

namespace app_core::cli_mode {

// Standard output (results) and standard error (progress, errors, tips).
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// Waits of every request of a run, each a setting:
//   VELMORA_CLI_CONNECT_TIMEOUT_MS  connecting (default 10 s)
//   VELMORA_CLI_IDLE_TIMEOUT_MS     no byte moving either way (default 120 s)
// A positive whole number of milliseconds from the environment variable
// `name`; `fallback` when it is unset, empty or anything else.
std::chrono::milliseconds millis_from_env(const char* name, std::chrono::milliseconds fallback);
// The same reading of a plain count (bytes, attempts).
std::uint64_t count_from_env(const char* name, std::uint64_t fallback);

struct CliTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds idle{120'000};
  static CliTimeouts from_env();
};

struct CliConfig {
  // The service's API base ("https://velmora.app/api"); each flow appends a
  // path beginning with "/". VELM_API_URL unchanged when set.
  std::string base_url;
  ApiAuth auth = NoAuth{};
  // One client for the run: at most 10 redirects, the time-outs above,
  // credential headers dropped on a change of host.
  std::shared_ptr<const net::Client> client;
};

// The API base the run talks to: VELM_API_URL as given when set and not
// empty, else the built-in service's "/api". `env_value` stands for the
// variable (nothing: unset).
std::string api_base_from(const std::optional<std::string>& env_value);
// Refuses a base that is not an http(s) address, and plain http to a host
// other than this machine (the credentials would cross the network in clear).
std::optional<std::string> api_base_problem(const std::string& base_url);

// Resolves the credentials, reads VELM_API_URL and builds the client.
CliConfig build_cli_config();

// A request to `base_url + path` with the credential headers applied.
net::Request service_request(const CliConfig& config, net::Method method, const std::string& path);
// Sends on the blocking pool and waits for the outcome; an interrupted run
// (private_folders.h) sends nothing and ends a request in flight. The body is read up
// to `max_answer_bytes()` unless the request sets its own limit; a longer
// one fails with `answer_too_large_text` (answers.h).
tl::expected<net::Response, net::Error> cli_fetch(const CliConfig& config, net::Request request);

}  // namespace app_core::cli_mode
