/*
 * Gets the command manifest through a disk cache and turns argument pairs into request URLs or
 * JSON bodies. A fetch first tries a fresh cache, then the network, and falls back to a cache of
 * any age only when the service answers with a status outside 200 to 299. The cache is two files,
 * the manifest and a note holding the URL it came from; a manifest whose note is missing or
 * differs is ignored. The URL, body and origin helpers at the end keep no state and touch neither
 * disk nor network.
 */
#include "app_core/cli_mode/manifest_fetch.h"

#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>

#include "app_core/cli_mode/answers.h"
#include "app_core/cli_requests/redirects.h"
#include "app_core/cli_mode/cloud_flows.h"
#include "app_core/cli_mode/manifest_cache.h"
#include "app_core/cli_mode/paths.h"
#include "text/http_status.h"
#include "app_core/net/charset.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "runtime/runtime.h"
#include "text/ascii.h"
#include "records/nesting.h"
#include "platform/created_files.h"

namespace app_core::cli_mode {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<std::string> read_small(const fs::path& path, std::size_t max) {
  auto file = platform::read_regular_file(path, max);
  if (!file.ok()) return std::nullopt;
  return std::move(file.bytes);
}

// The cached manifest when it was fetched from `url`; with `fresh_only`
// only within 24 hours of its last write (never one dated in the future).
std::optional<CliManifestPayload> cached_for(const fs::path& cache, const std::string& url, bool fresh_only) {
  // The note must match byte for byte, so changing the service address makes the old cache
  // unusable at once, even as a stale fallback.
  auto source = read_small(manifest_source_path(cache), 64 * 1024);
  if (!source || *source != url) return std::nullopt;
  if (fresh_only) {
    struct stat st {};
    if (::stat(cache.c_str(), &st) != 0) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // Without this test a future date would give a negative age, which passes the limit below and
    // would keep the cache fresh until the clock caught up.
    if (written > now) return std::nullopt;
    // The age is cut to whole seconds, and one exactly at the limit already counts as stale.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - written).count() >= kManifestFreshSeconds)
      return std::nullopt;
  }
  auto text = read_small(cache, kMaxManifestBytes);
  if (!text) return std::nullopt;
  auto payload = parse_cli_manifest_payload(*text);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

// Write failures are silent: the cache only saves a request next time. The
// note goes first and comes back last, so a cache and a note of two
// services never pair up.
void store(const fs::path& cache, const std::string& url, std::string_view body) {
  std::error_code ec = platform::make_folders(cache.parent_path());
  fs::remove(manifest_source_path(cache), ec);
  if (ec) return;
  // A returned error code means the write failed; leaving here keeps the note absent, so
  // cached_for refuses whatever manifest is still on disk.
  if (platform::replace_file_atomically(cache, body)) return;
  (void)platform::replace_file_atomically(manifest_source_path(cache), url);
}

}  // namespace

fs::path manifest_source_path(const fs::path& cache) {
  // The suffix joins the file name instead of replacing its extension: "a.json" gives
  // "a.json.source" in the same folder.
  fs::path p = cache;
  p += ".source";
  return p;
}

// Without a cache path the fetch still works; it just neither reads nor stores anything. Transport
// errors return before the stale fallback is reached.
runtime::Result<CliManifestPayload> fetch_cli_manifest(const std::string& base_url, const net::Client& client,
                                                       std::ostream& err) {
  const std::string url = cli_manifest_url(base_url);
  const auto cache = cli_manifest_cache_path();
  if (cache)
    if (auto fresh = cached_for(*cache, url, true)) return std::move(*fresh);

  net::Request request;
  request.method = net::Method::Get;
  request.url = url;
  request.max_body_bytes = kMaxManifestBytes;
  // The client is captured by reference, which holds only because wait() keeps this frame alive
  // until the task has ended.
  auto response = runtime::spawn_blocking([&client, request = std::move(request)]() mutable {
                    return cli_requests::fetch_following(client, std::move(request));
                  }).wait();
  if (!response && response.error().kind == net::ErrorKind::TooLarge)
    return runtime::Err("Failed to fetch manifest from " + url + ": " + answer_too_large_text(kMaxManifestBytes, {}));
  // The next step is the service's address or the network: `velm commands`
  // would only fetch the same list again.
  if (!response)
    return runtime::Err("Failed to fetch manifest from " + url + ": " + response.error().message +
                        "\nThe command list comes from the service: check the network connection, and "
                        "VELM_API_URL when it is set.");
  const std::string body = net::decode_body_text(response->body, response->header("Content-Type"));
  if (response->status >= 200 && response->status <= 299) {
    // Nesting is checked on the raw text, before a parser descends into it.
    if (auto fault = records::nesting_fault(body)) return runtime::Err("Failed to parse manifest: " + *fault);
    auto payload = parse_cli_manifest_payload(body);
    if (!payload) {
      // A refusal is no manifest: the service's message says why.
      if (auto value = parse_answer_json(body))
        if (auto refused = refusal_message(*value))
          return runtime::Err("Failed to fetch manifest from " + url + ": " + *refused);
      return runtime::Err("Failed to parse manifest: " + records::name_nesting_limit(payload.error()));
    }
    // Stored only after it parsed, so a refusal or a broken answer never replaces a good cache.
    // The text kept is the decoded one, which is what cached_for parses later.
    if (cache) store(*cache, url, body);
    return std::move(*payload);
  }
  if (cache)
    if (auto stale = cached_for(*cache, url, false)) {
      err << "Warning: manifest fetch failed (HTTP " << text::status_with_reason(response->status)
          << "); using stale cache.\n";
      return std::move(*stale);
    }
  return runtime::Err("Manifest fetch failed (HTTP " + text::status_with_reason(response->status) + "): " + body);
}

std::string procedure_url(std::string_view base, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& args, bool query) {
  // The path is appended as given; only argument names and values are encoded. Pairs ("a", "1")
  // and ("b", "2") end the URL with "?a=1&b=2", and with `query` false the arguments are left out.
  std::string url = service_api_base(base);
  url += path;
  if (query && !args.empty()) {
    url += '?';
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) url += '&';
      url += encode_query_value(args[i].first);
      url += '=';
      url += encode_query_value(args[i].second);
    }
  }
  return url;
}

std::string args_to_json_body(const std::vector<std::pair<std::string, std::string>>& args) {
  Json body = Json::object();
  for (const auto& [key, value] : args) {
    // A value that is valid JSON keeps its type: 5 becomes a number and true a boolean, while abc
    // does not parse and is sent as a string. To send the string "5", the value must carry its own
    // quotes. A repeated key keeps its last value.
    Json parsed = Json::parse(value, nullptr, /*allow_exceptions=*/false);
    body[key] = parsed.is_discarded() ? Json(value) : std::move(parsed);
  }
  // Bytes that are not UTF-8 become replacement characters; the default handler would throw on
  // them.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string url_origin(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(colon + 3);
  // The authority is cut off first, so an '@' in the path or query is not taken for the end of the
  // user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string authority = text::ascii_lower(rest);
  const bool bracketed = !authority.empty() && authority.front() == '[';
  const auto port_colon = authority.rfind(':');
  // Colons inside an IPv6 address are no port mark: in "[::1]" the last colon comes before the
  // bracket, so the default port is added, while "[::1]:8080" keeps its own.
  const bool has_port = port_colon != std::string::npos && (!bracketed || authority.rfind(']') < port_colon);
  if (!has_port) authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

}  // namespace app_core::cli_mode
