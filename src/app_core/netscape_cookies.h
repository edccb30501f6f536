// Reading Netscape cookie files (the form yt-dlp reads with "--cookies"):
// lines at "\n" (one "\r" before it dropped), "#" comments, blank lines, and
// cookie lines of seven TAB-separated fields: domain, include-sub-domains
// flag, path, secure flag, expiry, name, value. A line that starts with
// "#HttpOnly_" is a cookie whose domain follows the tag, not a comment.
//
// Domains are compared on label boundaries, never as substrings: a cookie of
// ".youtube.com" goes to "www.youtube.com"; one of "notyoutube.com" or
// "youtube.com.example" never does.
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

// The first line of a file yt-dlp reads with "--cookies": it refuses a file
// whose first line does not hold "# Netscape HTTP Cookie File" or "# HTTP
// Cookie File" (its search for "#( Netscape)? HTTP Cookie File").
inline constexpr std::string_view kFileHeader = "# Netscape HTTP Cookie File";
bool has_file_header(std::string_view text);
// `text` with kFileHeader as a line of its own in front when its first line
// lacks the header; text that has it comes back as it is.
std::string with_file_header(std::string_view text);

// The cookie line `line` holds, if it is one (seven or more fields).
bool parse_cookie_line(std::string_view line, CookieLine& out);
// Every cookie line of the text, in order.
std::vector<CookieLine> cookie_lines(std::string_view text);

// `cookie_domain` (one leading "." ignored, ASCII case ignored) is `site`
// or a sub-domain of it.
bool domain_within(std::string_view cookie_domain, std::string_view site);
// A cookie of `cookie_domain` goes to `host`: the domain is the host or a
// parent of it that still holds a dot inside.
bool sent_to_host(std::string_view cookie_domain, std::string_view host);

// The value of a `Cookie` header for a request to `host`: "name=value" of
// every cookie line whose domain is `host` or a parent of it (a parent with
// an inner dot: "google.com" for "accounts.google.com", never "com") and
// whose name and value are both non-empty, in file order, joined by "; ".
// Empty when none qualifies.
std::string cookie_header_for_domain(std::string_view text, std::string_view host);

// The text with the cookie lines of other sites left out: a cookie line
// stays when its domain lies within one of `sites`; comments, blank lines
// and lines that are no cookie line stay as they are, line ends included.
// With no sites the text comes back unchanged.
std::string keep_sites(std::string_view text, const std::vector<std::string>& sites);

}  // namespace app_core::netscape
