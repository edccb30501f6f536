// Settings every request of the one client obeys, read from the environment
// once per process:
//
//   VELMORA_CONNECT_TO  routes hosts elsewhere, in curl's connect-to form
//                       "HOST:PORT:HOST2:PORT2", several separated by commas;
//                       an empty HOST or PORT matches any, an empty HOST2 or
//                       PORT2 keeps the original. A test, or a user behind a
//                       mirror, sends https://feeds.example/ to 127.0.0.1.
//   VELMORA_CA_BUNDLE   a PEM file of extra trusted authorities, added to the
//                       system's store (not replacing it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app_core::net {

inline constexpr const char* kConnectToEnv = "VELMORA_CONNECT_TO";
inline constexpr const char* kCaBundleEnv = "VELMORA_CA_BUNDLE";

struct ConnectTo {
  std::string host;      // empty: any host
  std::uint16_t port = 0;  // 0: any port
  std::string to_host;   // empty: the same host
  std::uint16_t to_port = 0;  // 0: the same port
  std::string curl_form;  // "HOST:PORT:HOST2:PORT2" as libcurl reads it
};

struct NetSettings {
  std::vector<ConnectTo> connect_to;
  std::string ca_bundle;  // empty: the system's store only

  // Reads the two variables; unreadable connect-to entries are skipped
  // (and named in `problems`).
  static NetSettings from_env();
  // The entry that routes host:port, if any (host compared in lower case,
  // IPv6 literals with their brackets).
  const ConnectTo* route_for(std::string_view host, std::uint16_t port) const;
  std::vector<std::string> problems;
};

// Parses a VELMORA_CONNECT_TO value.
std::vector<ConnectTo> parse_connect_to(std::string_view value, std::vector<std::string>* problems = nullptr);

// The process-wide settings, read on first use; logged then when set.
const NetSettings& process_net_settings();

}  // namespace app_core::net
