// The URL tests that decide what a command may fetch and where a chain of
// redirects has to end, and the redirect policies of the process-wide
// clients. Every test is pure and never fails: text that does not parse, or
// lacks a part a test needs, answers no.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/net/client.h"
#include "app_core/net/url.h"

namespace app_core::net {

// IPv4 (4 bytes) or IPv6 (16 bytes) in network order.
bool is_global_ipv4(const std::uint8_t (&a)[4]);
bool is_global_ipv6(const std::uint8_t (&a)[16]);
// An address in text form: dotted decimal IPv4 or IPv6 (brackets allowed).
// False for text that is neither.
bool is_global_ip_text(std::string_view text);
// True when `text` reads as dotted-decimal IPv4 or as IPv6.
bool is_ip_literal(std::string_view text);

bool is_public_https_url(std::string_view text);
bool is_youtube_host(std::string_view host);
bool is_allowed_youtube_url(std::string_view text);
bool is_xiaohongshu_host(const Url& url);
bool is_xiaohongshu_note_url(const Url& url);
bool is_xiaohongshu_login_url(const Url& url);

RedirectDecision short_link_redirect_policy(const Url& target, const std::vector<std::string>& so_far);
RedirectDecision public_feed_redirect_policy(const Url& target, const std::vector<std::string>& so_far);

inline constexpr std::string_view kPublicFeedBlockedRedirect = "public_feed_get blocked redirect";

}  // namespace app_core::net
