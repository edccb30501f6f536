// URLs as the WHATWG URL Standard reads them, for the schemes we request
// (http and https) and for the tests that decide what a command may fetch.
//
// `Url::parse` accepts absolute URLs only; `Url::resolve` reads a reference
// against a base. What parsing guarantees: scheme and host in lower case, an
// IPv4 host written in any numeric form ("0x7f.1", "2130706433") rewritten in
// dotted decimal, an IPv6 host in brackets, a non-ASCII host in its IDNA
// (punycode) form, the scheme's default port dropped, an http(s) path that
// starts with "/", tabs and line feeds removed, "\" read as "/" in http(s).
// Refused: text longer than `kMaxUrlLength`, IPv6 scope ids, hosts with
// forbidden characters, ports above 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_core::net {

inline constexpr std::size_t kMaxUrlLength = 16 * 1024;

class Url {
 public:
  static std::optional<Url> parse(std::string_view text);
  // `reference` read against `base`: an absolute reference stands alone.
  static std::optional<Url> resolve(const Url& base, std::string_view reference);

  const std::string& scheme() const { return scheme_; }
  // Absent for URLs without an authority ("mailto:x").
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port; absent when none was written or it was the default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port or the scheme's default (80, 443); 0 when unknown.
  std::uint16_t port_or_default() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  bool is_http() const { return scheme_ == "http" || scheme_ == "https"; }

  // The whole URL, WHATWG style.
  std::string serialize() const;
  // Without user name, password and fragment (what a Referer carries).
  std::string without_credentials_and_fragment() const;
  // "scheme://host[:port]": the origin, whose scheme, host and port a
  // request's secrets are bound to (the default port is not written).
  std::string origin() const;
  bool same_origin(const Url& other) const;
  // Scheme, host, port and path only: safe for logs (no credentials, no
  // signed query strings, no fragment; a token written into the path as
  // "name=value" pairs is hidden as text/link_redaction.h hides it).
  std::string for_log() const;

  void set_path(std::string path) { path_ = std::move(path); }
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }

 private:
  friend struct UrlParser;
  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a scheme: 80 for http, 443 for https, else 0.
std::uint16_t default_port(std::string_view scheme);

// A URL text fit for a log line: `Url::for_log` when it parses, else a
// placeholder (the text may carry secrets we cannot locate).
std::string url_for_log(std::string_view text);

// ---- application/x-www-form-urlencoded ----
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Split at "&", empty pieces dropped, each piece at its first "=", "+" read
// as a space, percent escapes decoded.
QueryPairs parse_form_pairs(std::string_view query);
// name=value joined by "&": spaces as "+", ASCII letters, digits and "*-._"
// kept, every other byte as %XX with upper-case digits.
std::string serialize_form_pairs(const QueryPairs& pairs);

}  // namespace app_core::net
