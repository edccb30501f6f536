/*
 * Turns two environment variables into the network settings the process shares. A connect-to value
 * is split at commas and each entry is read left to right as host, port, host, port; one that
 * fails at a step is set aside by its text while the rest still count. Parsing logs nothing
 * itself: failures travel in the settings and are logged when the shared copy is first built.
 */
#include "app_core/net/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "runtime/log.h"
#include "text/ascii.h"
#include "text/trim.h"

namespace app_core::net {
namespace {

constexpr std::string_view kTarget = "app_core::network";

// One "host" or "[v6]" followed by ":" at `i`; moves `i` past the colon.
bool read_host(std::string_view s, std::size_t& i, std::string& host) {
  // The bracket is matched before looking for a colon, since the address has colons of its own:
  // "[::1]:443:" gives "[::1]" and leaves `i` on the first 4.
  if (i < s.size() && s[i] == '[') {
    auto close = s.find(']', i);
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = text::ascii_lower(s.substr(i, close + 1 - i));
    i = close + 2;
    return true;
  }
  auto colon = s.find(':', i);
  if (colon == std::string_view::npos) return false;
  host = text::ascii_lower(s.substr(i, colon - i));
  i = colon + 1;
  return true;
}

bool read_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A written 0 is refused because 0 already stands for an empty port; "80x" fails because the
  // number must reach the end of the text.
  if (ec != std::errc() || p != text.data() + text.size() || v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::vector<ConnectTo> parse_connect_to(std::string_view value, std::vector<std::string>* problems) {
  std::vector<ConnectTo> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    std::string_view entry =
        text::trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    ConnectTo c;
    std::size_t i = 0;
    bool ok = read_host(entry, i, c.host);
    if (ok) {
      auto colon = entry.find(':', i);
      ok = colon != std::string_view::npos && read_port(entry.substr(i, colon - i), c.port);
      if (ok) {
        i = colon + 1;
        // The last port takes all that remains, so a fifth field, as in "a:1:b:2:c", fails on its
        // colon.
        ok = read_host(entry, i, c.to_host) && read_port(entry.substr(i), c.to_port);
      }
    }
    if (!ok) {
      if (problems) problems->push_back(std::string(entry));
      continue;
    }
    c.curl_form = std::string(entry);
    out.push_back(std::move(c));
  }
  return out;
}

NetSettings NetSettings::from_env() {
  NetSettings s;
  if (const char* v = std::getenv(kConnectToEnv)) s.connect_to = parse_connect_to(v, &s.problems);
  if (const char* v = std::getenv(kCaBundleEnv)) s.ca_bundle = v;
  return s;
}

const ConnectTo* NetSettings::route_for(std::string_view host, std::uint16_t port) const {
  std::string h = text::ascii_lower(host);
  // The first match wins, so ":443:x:1" hides a later "h:443:y:2". The pointer returned is into
  // `connect_to` and holds only while that vector is unchanged.
  for (const auto& c : connect_to)
    if ((c.host.empty() || c.host == h) && (c.port == 0 || c.port == port)) return &c;
  return nullptr;
}

const NetSettings& process_net_settings() {
  // Built once even when several threads arrive together; later changes to the environment are not
  // seen.
  static const NetSettings settings = [] {
    NetSettings s = NetSettings::from_env();
    for (const auto& c : s.connect_to)
      logging::info(kTarget, "[Network] {} routes {}", kConnectToEnv, c.curl_form);
    for (const auto& p : s.problems)
      logging::warn(kTarget, "[Network] {} entry not understood, ignored: {}", kConnectToEnv, p);
    if (!s.ca_bundle.empty()) logging::info(kTarget, "[Network] {}: {}", kCaBundleEnv, s.ca_bundle);
    return s;
  }();
  return settings;
}

}  // namespace app_core::net
