/*
 * Follows a short link through the client and turns the place where the redirects ended into the
 * address to answer with. The request stops at the final head, and the final URL and its Location
 * header then go through a normalizing step, which prefers a note's address over a login page that
 * wraps it.
 */
#include "app_core/net/short_links.h"

#include "app_core/feature_rules.h"
#include "app_core/net/client.h"
#include "app_core/net/hosts.h"
#include "app_core/net/policies.h"
#include "app_core/video_proxy.h"
#include "runtime/log.h"

namespace app_core::net {
namespace {

constexpr std::string_view kTarget = "app_core::network";

}  // namespace

std::optional<Url> unwrap_xiaohongshu_login_redirect(const Url& url) {
  if (!is_xiaohongshu_login_url(url)) return std::nullopt;
  const std::string* value = nullptr;
  QueryPairs pairs = parse_form_pairs(url.query().value_or(""));
  for (const auto& [name, v] : pairs) {
    // Whichever of the two names comes first in the query wins, even if its value turns out
    // unusable.
    if (name == "redirectPath" || name == "redirect") {
      value = &v;
      break;
    }
  }
  if (!value) return std::nullopt;
  std::optional<Url> target = Url::parse(*value);
  // A value such as "/explore/1" is no absolute URL, so it is resolved against the login page's
  // address.
  if (!target) target = Url::resolve(url, *value);
  if (!target || !is_xiaohongshu_host(*target) || target->path() == "/login") return std::nullopt;
  auto base = Url::parse(hosts::xiaohongshu_base_url());
  if (!base) return std::nullopt;
  // Only the path and query are carried over to the base URL; the target's own scheme, host, port
  // and fragment are dropped.
  base->set_path(target->path());
  if (target->query()) base->set_query(serialize_form_pairs(parse_form_pairs(*target->query())));
  return base;
}

std::string normalize_expanded_url(std::string_view final_url, const std::optional<std::string>& location) {
  auto f = Url::parse(final_url);
  if (!f) return std::string(final_url);
  if (is_xiaohongshu_note_url(*f)) return f->serialize();
  // Location counts only when it leads to a note, directly or through a login page; otherwise the
  // final URL decides.
  if (location) {
    if (auto r = Url::resolve(*f, *location)) {
      if (auto unwrapped = unwrap_xiaohongshu_login_redirect(*r)) return unwrapped->serialize();
      if (is_xiaohongshu_note_url(*r)) return r->serialize();
    }
  }
  if (auto unwrapped = unwrap_xiaohongshu_login_redirect(*f)) return unwrapped->serialize();
  return f->serialize();
}

runtime::Result<std::string> expand_short_url(const std::string& url) {
  logging::info(kTarget, "[ExpandShortUrl] Expanding via native IP: {}", rules::redact_for_log(url));
  Request req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kShortLinkUserAgent)}};
  req.on_head = [](const ResponseHead&) { return false; };  // the body is never read
  auto res = short_link_client().fetch(req);
  if (!res) {
    std::string error = "Failed to expand short url: " + res.error().message;
    logging::error(kTarget, "[ExpandShortUrl] {}", error);
    return runtime::Err(error);
  }
  std::optional<std::string> location = res->header("location");
  // An unprintable Location is treated as absent rather than failing the expansion.
  if (location && !is_printable_header_value(*location)) location.reset();
  std::string answer = normalize_expanded_url(res->url, location);
  logging::info(kTarget, "[ExpandShortUrl] {} -> {}", rules::redact_for_log(url), rules::redact_for_log(answer));
  return answer;
}

}  // namespace app_core::net
