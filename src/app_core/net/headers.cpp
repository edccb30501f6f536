// The client's header rules: reading status and header lines, the checks on
// headers a request may send, and which headers hold credentials or secrets.
#include "app_core/net/client.h"

#include <algorithm>
#include <charconv>

#include "app_core/net/client_rules.h"
#include "text/ascii.h"
#include "text/link_redaction.h"
#include "text/trim.h"

namespace app_core::net {

std::optional<StatusLine> parse_status_line(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(sp + 1);
  int status = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
  if (ec != std::errc()) return std::nullopt;
  std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
  return StatusLine{status, std::string(reason)};
}

std::string_view trim_header_space(std::string_view s) { return text::trim_end(text::trim_start(s, " \t"), " \t\r\n"); }

std::optional<Header> parse_header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return Header{std::string(line.substr(0, colon)), std::string(trim_header_space(line.substr(colon + 1)))};
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

std::optional<Error> check_request_headers(const Headers& headers) {
  for (const auto& h : headers) {
    if (h.name.empty() ||
        !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
      return make_error(ErrorKind::InvalidHeader, "builder error: invalid HTTP header name");
    if (!std::all_of(h.value.begin(), h.value.end(),
                     [](char c) { return is_header_value_byte(static_cast<unsigned char>(c)); }))
      return make_error(ErrorKind::InvalidHeader, "builder error: invalid HTTP header value for " + h.name);
  }
  return std::nullopt;
}

bool is_credential_header(std::string_view name) {
  // The service's own token headers are credentials too: they never follow
  // a redirect to another host.
  for (std::string_view n : {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate",
                             "x-api-token", "x-access-token", "x-refresh-token"})
    if (text::ascii_iequals(name, n)) return true;
  return false;
}

std::string header_value_for_log(std::string_view name, std::string_view value) {
  // What a request says of the content it takes and of the client: no
  // secret goes in these.
  for (std::string_view n : {"accept", "accept-encoding", "accept-language", "cache-control", "connection",
                             "content-length", "content-type", "if-range", "pragma", "range", "user-agent"})
    if (text::ascii_iequals(name, n)) return std::string(value);
  // Links, shown as every logged link is.
  if (text::ascii_iequals(name, "referer") || text::ascii_iequals(name, "origin")) return text::redact_link(value);
  return "<redacted>";
}

}  // namespace app_core::net
