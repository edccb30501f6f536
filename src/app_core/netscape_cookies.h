// Reading Netscape cookie files (the form yt-dlp reads with "--cookies"):
// lines at "\n" (one "\r" before it dropped), "#" comments, blank lines, and
// cookie lines of seven TAB-separated fields: domain, include-sub-domains
// flag, path, secure flag, expiry, name, value. A line that starts with
// "#HttpOnly_" is a cookie whose domain follows the tag, not a comment.
//
// Domains are compared on label boundaries, never as substrings: the
// cookies of "youtube.com" are those of "youtube.com", ".youtube.com" and
// its sub-domains ("www.youtube.com"), not those of "notyoutube.com" or
// "youtube.com.example".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace app_core::netscape {

struct CookieLine {
  std::string_view domain;  // field 1, without a "#HttpOnly_" tag
  std::string_view include_subdomains;
  std::string_view path;
  std::string_view secure;
  std::string_view expiry;
  std::string_view name;
  std::string_view value;  // field 7; fields after it are ignored
  bool http_only = false;
  std::size_t line_index = 0;  // position among the text's lines
};

// The text's lines: split at "\n", one "\r" before it removed; a final
// "\n" adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The cookie line `line` holds, if it is one (seven or more fields).
bool parse_cookie_line(std::string_view line, CookieLine& out);
// Every cookie line of the text, in order.
std::vector<CookieLine> cookie_lines(std::string_view text);

// `cookie_domain` (one leading "." ignored, ASCII case ignored) is `site`
// or a sub-domain of it.
bool domain_within(std::string_view cookie_domain, std::string_view site);
// `cookie_domain` is `site`, a sub-domain of it, or a parent of it that
// still holds a dot inside ("google.com" for "accounts.google.com", never
// "com").
bool domain_matches(std::string_view cookie_domain, std::string_view site);

// The value of a `Cookie` header for `site`: "name=value" of every cookie
// line whose domain matches `site` and whose name and value are both
// non-empty, in file order, joined by "; ". Empty when none qualifies.
std::string cookie_header_for_domain(std::string_view text, std::string_view site);

// The text with the cookie lines of other sites left out: a cookie line
// stays when its domain lies within one of `sites`; comments, blank lines
// and lines that are no cookie line stay as they are, line ends included.
// With no sites the text comes back unchanged.
std::string keep_sites(std::string_view text, const std::vector<std::string>& sites);

}  // namespace app_core::netscape
