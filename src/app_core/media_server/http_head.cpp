/*
 * Parses a request head from a growing buffer and answers questions about the result.
 * parse_request_head keeps no state between calls: while the head is incomplete, the caller adds
 * bytes and passes the whole buffer again from its start. The two predicates at the end read the
 * finished head through its case-insensitive header lookups.
 */
#include "app_core/media_server/http_head.h"

#include "platform/loopback.h"
#include "text/ascii.h"
#include "text/trim.h"

namespace app_core::media_server {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The next line of `bytes` from `pos` without its end; nothing when the line
// has not ended yet.
std::optional<std::string_view> next_line(std::string_view bytes, std::size_t& pos) {
  // `pos` moves only when a whole line was found.
  auto lf = bytes.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t RequestHead::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += text::ascii_iequals(h.first, name) ? 1 : 0;
  return n;
}

std::string_view RequestHead::path() const {
  std::string_view t = target;
  // Without "?" or "#" the search gives npos, and substr then returns the whole target.
  return t.substr(0, t.find_first_of("?#"));
}

HeadParse parse_request_head(std::string_view bytes) {
  HeadParse out;
  std::size_t pos = 0;
  std::optional<std::string_view> line;
  // Blank lines before the request line are skipped.
  do {
    line = next_line(bytes, pos);
    // The state is still its default, Incomplete, so an empty buffer or an unfinished line asks
    // for more bytes.
    if (!line) return out;
  } while (line->empty());

  auto invalid = [&] {
    out.state = HeadParse::State::Invalid;
    return out;
  };
  // method SP target SP HTTP/1.x
  std::string_view request_line = *line;
  auto sp1 = request_line.find(' ');
  // Searching from the right puts any extra space inside the target, where the check below rejects
  // it: "GET /a b HTTP/1.1" has the target "/a b" and is invalid. With a single space both
  // searches meet and the line is refused.
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return invalid();
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (method.empty()) return invalid();
  for (char c : method)
    if (!is_tchar(c)) return invalid();
  if (target.empty()) return invalid();
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return invalid();
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
    return invalid();
  // These are copies, so the head stays valid after the caller erases the parsed bytes from its
  // buffer.
  out.head.method = method;
  out.head.target = target;
  out.head.version_minor = version[7] - '0';

  for (;;) {
    line = next_line(bytes, pos);
    // The head may be partly filled here, so its fields count only once the state is Complete.
    if (!line) return out;  // incomplete
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return invalid();
    std::string_view name = line->substr(0, colon);
    // A blank is not a name character, so "Host : x" and a continuation line starting with a space
    // are both invalid.
    for (char c : name)
      if (!is_tchar(c)) return invalid();
    std::string_view value = text::trim(line->substr(colon + 1), text::kBlankAndTab);
    out.head.headers.emplace_back(name, value);
  }
  out.state = HeadParse::State::Complete;
  // `pos` is just past the blank line, where a body or the next request begins.
  out.consumed = pos;
  return out;
}

bool names_loopback_listener(const RequestHead& head, std::uint16_t port) {
  const std::size_t hosts = head.count("Host");
  if (hosts == 0) return true;
  // The count is tested first, so the lookup has a value to dereference.
  return hosts == 1 && platform::is_own_loopback_host(*head.header("Host"), port);
}

bool is_browser_subresource(const RequestHead& head) {
  auto differs = [&](std::string_view name, std::string_view navigation) {
    auto value = head.header(name);
    // A missing header yields false, so one header alone can mark the request.
    return value && !text::ascii_iequals(*value, navigation);
  };
  return differs("Sec-Fetch-Dest", "document") || differs("Sec-Fetch-Mode", "navigate");
}

}  // namespace app_core::media_server
