/*
 * Splits cookie text into lines, recognises the cookie lines through one parser, and selects them
 * by domain. `cookie_lines` and `keep_sites` both rely on `parse_cookie_line`, so they agree on
 * what counts as a cookie. Parsed fields are views into the caller's text, which must outlive
 * them. One suffix test serves both directions: `domain_within` asks whether the cookie lies
 * inside a site, `sent_to_host` whether the host lies inside the cookie's domain.
 */
#include "app_core/netscape_cookies.h"
#include "text/ascii.h"

#include <cctype>

#include "text/utf8.h"
#include "text/lines.h"

namespace app_core::netscape {
namespace {

constexpr std::string_view kHttpOnlyTag = "#HttpOnly_";

// `inner` is `outer` or ends with "." + `outer`.
bool is_within(std::string_view inner, std::string_view outer) {
  // Without this, an `inner` ending in "." would count as inside an empty `outer`.
  if (outer.empty()) return false;
  if (text::ascii_iequals(inner, outer)) return true;
  return inner.size() > outer.size() && inner[inner.size() - outer.size() - 1] == '.' &&
         text::ascii_iequals(inner.substr(inner.size() - outer.size()), outer);
}

std::string_view without_dot(std::string_view d) {
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  return d;
}

}  // namespace

bool has_file_header(std::string_view text) {
  const std::string_view first = text.substr(0, text.find('\n'));
  return first.find(kFileHeader) != std::string_view::npos ||
         first.find("# HTTP Cookie File") != std::string_view::npos;
}

std::string with_file_header(std::string_view text) {
  if (has_file_header(text)) return std::string(text);
  std::string out(kFileHeader);
  out += '\n';
  out += text;
  return out;
}

bool parse_cookie_line(std::string_view line, CookieLine& out) {
  bool http_only = false;
  // Tested before the plain "#" case, which would otherwise drop these cookies as comments.
  if (line.substr(0, kHttpOnlyTag.size()) == kHttpOnlyTag) {
    http_only = true;
    line.remove_prefix(kHttpOnlyTag.size());
  } else if (!line.empty() && line.front() == '#') {
    return false;
  }
  // Trimming serves this test only: the split below needs the trailing TAB of a cookie with an
  // empty value.
  if (text::utf8::trim(line).empty()) return false;
  std::string_view fields[7];
  std::size_t n = 0, start = 0;
  while (n < 7) {
    auto tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields[n++] = line.substr(start);
      break;
    }
    fields[n++] = line.substr(start, tab - start);
    start = tab + 1;
  }
  if (n < 7) return false;
  out = CookieLine{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], http_only, 0};
  return true;
}

std::vector<CookieLine> cookie_lines(std::string_view text) {
  std::vector<CookieLine> out;
  auto lines = text::split_lines_dropping_cr(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    CookieLine c;
    if (!parse_cookie_line(lines[i], c)) continue;
    // Counts comments and blank lines too, so it indexes the split text, not `out`.
    c.line_index = i;
    out.push_back(c);
  }
  return out;
}

bool domain_within(std::string_view cookie_domain, std::string_view site) {
  return is_within(without_dot(cookie_domain), without_dot(site));
}

bool sent_to_host(std::string_view cookie_domain, std::string_view host) {
  auto cookie = without_dot(cookie_domain);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // The dot is sought after the leading one is gone, so ".com" is refused like "com".
  return cookie.find('.') != std::string_view::npos && is_within(host, cookie);
}

std::string cookie_header_for_domain(std::string_view text, std::string_view host) {
  std::string header;
  for (const auto& c : cookie_lines(text)) {
    if (c.name.empty() || c.value.empty() || !sent_to_host(c.domain, host)) continue;
    if (!header.empty()) header += "; ";
    header.append(c.name).append("=").append(c.value);
  }
  return header;
}

std::string keep_sites(std::string_view text, const std::vector<std::string>& sites) {
  if (sites.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view raw = text.substr(start, stop - start);  // with its line end
    // Parsed without its line end, so no "\r" sticks to the value, while `raw` is what gets
    // copied.
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    CookieLine c;
    bool keep = true;
    if (parse_cookie_line(line, c)) {
      keep = false;
      for (const auto& site : sites)
        if (domain_within(c.domain, site)) keep = true;
    }
    if (keep) out.append(raw);
    start = stop;
  }
  return out;
}

}  // namespace app_core::netscape
