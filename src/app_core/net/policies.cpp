/*
 * Judges URLs, hosts and addresses by their text and bytes; no name is looked up. The public HTTPS
 * test takes the URL apart, strips the host to its bare form and hands an IP literal to the
 * byte-range tests, while other names are compared with local suffixes. The site tests compare
 * host and path with fixed forms. The two redirect policies reuse these tests, so a redirect
 * target is held to the same rules as an address given directly.
 */
#include "app_core/net/policies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "app_core/net/hosts.h"
#include "text/ascii.h"

namespace app_core::net {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Copies the view because inet_pton needs a terminated string; out is written only on success.
bool parse_ipv4(std::string_view text, std::uint8_t (&out)[4]) {
  std::string s(text);
  in_addr a{};
  // inet_pton takes dotted decimal only (no octal, hex or short forms).
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  std::memcpy(out, &a, 4);
  return true;
}

bool parse_ipv6(std::string_view text, std::uint8_t (&out)[16]) {
  // Brackets come off as a pair, so [::1] and ::1 both parse.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
  std::memcpy(out, &a, 16);
  return true;
}

}  // namespace

bool is_global_ipv4(const std::uint8_t (&a)[4]) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 10 || a[0] == 127) return false;
  if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] >= 224 && a[0] <= 239) return false;
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
  return true;
}

bool is_global_ipv6(const std::uint8_t (&a)[16]) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, 12) == 0) {
    std::uint8_t v4[4] = {a[12], a[13], a[14], a[15]};
    return is_global_ipv4(v4);
  }
  bool zero_head = std::all_of(a, a + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_head && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
  if (a[0] == 0xff) return false;                           // ff00::/8
  // The mask drops the lowest bit, so both fc and fd match.
  if ((a[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
  // Only the top two bits of the second byte count, which covers fe80 to febf.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

bool is_ip_literal(std::string_view text) {
  std::uint8_t v4[4];
  std::uint8_t v6[16];
  return parse_ipv4(text, v4) || parse_ipv6(text, v6);
}

bool is_global_ip_text(std::string_view text) {
  std::uint8_t v4[4];
  std::uint8_t v6[16];
  if (parse_ipv4(text, v4)) return is_global_ipv4(v4);
  if (parse_ipv6(text, v6)) return is_global_ipv6(v6);
  return false;
}

bool is_public_https_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return false;
  if (url->scheme() != "https") return false;
  // An empty user name passes, but a password refuses the URL even when it is empty.
  if (!url->username().empty() || url->password()) return false;
  if (url->port() && *url->port() != 443) return false;
  if (!url->host()) return false;
  // Trailing dots and brackets come off before the comparisons, so "localhost." is caught as
  // localhost and "[::1]" is tested as ::1.
  std::string_view host = *url->host();
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string h = text::ascii_lower(host);
  if (h.empty()) return false;
  if (h == "localhost" || ends_with(h, ".localhost") || ends_with(h, ".local") || ends_with(h, ".internal"))
    return false;
  // A literal is judged by its range; any other name that got this far counts as public.
  if (is_ip_literal(h)) return is_global_ip_text(h);
  return true;
}

// Matches the domain itself and its www and m names only; other subdomains answer no.
bool is_youtube_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h = text::ascii_lower(host);
  std::string domain = text::ascii_lower(hosts::youtube_domain());
  return h == domain || h == "www." + domain || h == "m." + domain;
}

bool is_allowed_youtube_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https" || !url->host() || !is_youtube_host(*url->host())) return false;
  // Feeds and playlists must match the whole path, channel forms only its start: "/@name/videos"
  // passes, "/playlist/x" does not.
  const std::string& p = url->path();
  return p == "/feeds/videos.xml" || p == "/playlist" || p.rfind("/@", 0) == 0 || p.rfind("/channel/", 0) == 0 ||
         p.rfind("/c/", 0) == 0 || p.rfind("/user/", 0) == 0;
}

bool is_xiaohongshu_host(const Url& url) {
  if (!url.host()) return false;
  std::string domain = text::ascii_lower(hosts::xiaohongshu_domain());
  const std::string& h = *url.host();
  // The added dot makes the suffix begin at a label, so a longer name that merely ends in the same
  // letters does not match.
  return h == domain || ends_with(h, "." + domain);
}

bool is_xiaohongshu_note_url(const Url& url) {
  if (!is_xiaohongshu_host(url)) return false;
  std::string_view p = url.path();
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  for (std::string_view prefix : {std::string_view("/explore/"), std::string_view("/discovery/item/")}) {
    if (p.rfind(prefix, 0) == 0) {
      // The rest must be a single segment: "/explore/abc/" gives abc and passes,
      // "/explore/abc/def" fails, and "/explore/" loses its slash above and matches no prefix.
      std::string_view id = p.substr(prefix.size());
      return !id.empty() && id.find('/') == std::string_view::npos;
    }
  }
  return false;
}

bool is_xiaohongshu_login_url(const Url& url) { return is_xiaohongshu_host(url) && url.path() == "/login"; }

RedirectDecision short_link_redirect_policy(const Url& target, const std::vector<std::string>&) {
  // Stop makes follow_redirect answer false, not an error, so reaching the login page is no
  // failure.
  if (is_xiaohongshu_login_url(target)) return {RedirectAction::Stop, {}};
  return {RedirectAction::Follow, {}};
}

RedirectDecision public_feed_redirect_policy(const Url& target, const std::vector<std::string>& so_far) {
  // A fifth entry in so_far refuses even a public target, with the same reason text as a target
  // that is not public.
  if (so_far.size() <= 4 && is_public_https_url(target.serialize())) return {RedirectAction::Follow, {}};
  return {RedirectAction::Refuse, std::string(kPublicFeedBlockedRedirect)};
}

}  // namespace app_core::net
