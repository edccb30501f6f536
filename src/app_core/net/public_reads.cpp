/*
 * Fetches public web text for three commands. Each command first tests the address it was given,
 * then logs it redacted and fills a ReadPlan with its client, headers and limits. read_text
 * carries the plan out: it sends the request, tests where the redirects ended if the plan asks for
 * it, decodes the body and turns a bad status or an oversized text into an error. Only the
 * Bilibili read can add saved cookies, and it goes on without them when they cannot be had.
 */
#include "app_core/net/public_reads.h"

#include <cerrno>
#include <cstring>

#include "app_core/feature_rules.h"
#include "app_core/net/charset.h"
#include "app_core/net/client.h"
#include "app_core/net/cookies.h"
#include "app_core/net/hosts.h"
#include "app_core/net/policies.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "text/ascii.h"

namespace app_core::net {
namespace {

constexpr std::string_view kTarget = "app_core::network";
constexpr std::string_view kChromeAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
constexpr std::string_view kSafariAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";
constexpr std::string_view kFeedAccept =
    "application/rss+xml, application/atom+xml, application/json, text/xml, text/html;q=0.9, */*;q=0.8";
constexpr std::size_t kExcerptChars = 200;
// What is read of a capped body: no text of at most the limit takes more
// than two bytes per UTF-8 byte (UTF-16), so four times the limit is surely
// over it while bounding memory and traffic.
constexpr std::size_t kRawReadCap = 4 * kPublicTextLimit;

// The first 200 Unicode scalar values of the text.
std::string excerpt(const std::string& text) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < kExcerptChars && i < text.size(); ++n) {
    // A length of 0 marks a byte that starts no valid sequence; stepping one byte keeps the loop
    // moving and counts it as one character.
    std::size_t len = text::utf8::sequence_length(text, i);
    i += len ? len : 1;
  }
  return text.substr(0, i);
}

// What differs between the reads. The client is borrowed and must be set before read_text, which
// uses it unchecked. The two views must outlive the call; here they point at literals.
struct ReadPlan {
  std::string_view command;
  const Client* client = nullptr;
  Headers headers;
  Millis total_timeout{0};
  bool capped = false;
  // The test of where the redirects ended; the error prefix when it fails.
  std::function<bool(const Url&)> final_ok;
  std::string_view final_refused;
};

// Steps 3 to 9 shared by the three reads.
runtime::Result<std::string> read_text(const std::string& url, const ReadPlan& plan) {
  const std::string c(plan.command);
  Request req;
  req.url = url;
  req.headers = plan.headers;
  req.total_timeout = plan.total_timeout;
  // An uncapped plan leaves the request's own body limits as they are.
  if (plan.capped) {
    req.max_body_bytes = kRawReadCap;
    req.truncate_at_cap = true;
  }
  bool final_refused = false;
  std::string final_url;
  // Captures locals by reference, so it may run only while read_text does. The address is noted
  // before the test because the refusal text quotes it.
  req.on_head = [&](const ResponseHead& head) {
    final_url = head.url;
    if (plan.final_ok) {
      auto u = Url::parse(head.url);
      if (!u || !plan.final_ok(*u)) {
        final_refused = true;
        return false;
      }
    }
    return true;
  };
  auto res = plan.client->fetch(req);
  if (!res) {
    // after_head separates an answer that broke off while being read from a request that got no
    // answer.
    if (res.error().after_head) return runtime::Err(c + " 读取响应失败: " + res.error().message);
    return runtime::Err(c + " 请求失败: " + res.error().message);
  }
  // Comes before the status and size tests, so a refused address is reported as such whatever it
  // answered.
  if (final_refused) return runtime::Err(std::string(plan.final_refused) + final_url);
  // Decoded before the status is looked at, since the HTTP error quotes the start of the text.
  std::string text = decode_body_text(res->body, res->header("content-type"));
  if (res->status < 200 || res->status > 299)
    return runtime::Err(c + " HTTP " + std::to_string(res->status) + ": " + excerpt(text));
  // The limit applies to the decoded text, whose size can differ from the raw body's: 3 MiB of
  // two-byte characters that take three bytes each in UTF-8 become 4.5 MiB and are refused. A
  // truncated body is refused whatever its decoded size, so a partial text is never answered as a
  // whole one.
  if (plan.capped && (res->truncated || text.size() > kPublicTextLimit))
    return runtime::Err(c + " 响应过大: " + std::to_string(text.size()) + " bytes");
  return text;
}

}  // namespace

runtime::Result<std::string> public_feed_get(const std::string& url) {
  if (!is_public_https_url(url)) return runtime::Err("public_feed_get 拒绝该 URL: " + url);
  logging::info(kTarget, "[public_feed_get] {}", rules::redact_for_log(url));
  ReadPlan plan;
  plan.command = "public_feed_get";
  plan.client = &public_feed_client();
  plan.headers = {{"User-Agent", std::string(kChromeAgent)}, {"Accept", std::string(kFeedAccept)}};
  plan.capped = true;
  // The address that answered must pass the same test as the one asked for.
  plan.final_ok = [](const Url& u) { return is_public_https_url(u.serialize()); };
  plan.final_refused = "public_feed_get 跳转到了不允许的地址: ";
  return read_text(url, plan);
}

runtime::Result<std::string> youtube_public_get(const std::string& url) {
  if (!is_allowed_youtube_url(url)) return runtime::Err("youtube_public_get 拒绝该 URL: " + url);
  logging::info(kTarget, "[youtube_public_get] {}", rules::redact_for_log(url));
  ReadPlan plan;
  plan.command = "youtube_public_get";
  plan.client = &shared_http_client();
  plan.headers = {{"User-Agent", std::string(kChromeAgent)}, {"Accept-Language", "en"}};
  // The whole-request limit; the other two reads leave it at zero.
  plan.total_timeout = std::chrono::seconds(8);
  plan.capped = true;
  // Looks at the host alone, so a redirect to another path on YouTube is accepted, though that
  // path might not be allowed as a first address.
  plan.final_ok = [](const Url& u) { return is_youtube_host(u.host().value_or("")); };
  plan.final_refused = "youtube_public_get 跳转离开了 YouTube: ";
  return read_text(url, plan);
}

runtime::Result<std::string> bilibili_api_get(const shell::App& app, const std::string& url,
                                              std::optional<bool> with_cookies) {
  const std::string api_host = hosts::bilibili_api_host();
  auto parsed = Url::parse(url);
  // The host must equal the API host exactly; its subdomains are refused too.
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || *parsed->host() != text::ascii_lower(api_host))
    return runtime::Err("bilibili_api_get 只允许 " + api_host + ": " + url);
  // Cookies are sent only on request: an absent option counts as false.
  bool cookies = with_cookies.value_or(false);
  logging::info(kTarget, "[bilibili_api_get] {} (cookies={})", rules::redact_for_log(url), cookies);
  // Neither capped nor final_ok is set, so read_text applies no size limit or final address test
  // to this read.
  ReadPlan plan;
  plan.command = "bilibili_api_get";
  plan.client = &shared_http_client();
  plan.headers = {{"User-Agent", std::string(kSafariAgent)}, {"Referer", hosts::bilibili_referer()}};
  if (cookies) {
    auto path = platform_cookie_file(cookies_dir(app), "bilibili");
    auto text = read_cookie_file(path);
    // An unreadable file is only warned about, and the request still goes out, unsigned.
    if (!text) {
      logging::warn(kTarget, "[bilibili_api_get] with_cookies=true 但读不到 cookie 文件 {}: {}（请确认桌面端已授权 B 站账号）",
                    path.string(), text.error());
    } else {
      // Picks the cookies for the host being asked; an empty result means none fit, and no Cookie
      // header is added.
      std::string header = cookie_header_for_domain(*text, *parsed->host());
      if (header.empty()) {
        logging::warn(kTarget, "[bilibili_api_get] cookie 文件存在但解析出空 header(domain 不匹配?): {}", path.string());
      } else {
        // Logs whether SESSDATA is present, not its value, which is a sign-in secret.
        logging::info(kTarget, "[bilibili_api_get] 注入 bilibili cookie(SESSDATA={}) from {}",
                      header.find("SESSDATA=") != std::string::npos, path.string());
        plan.headers.push_back({"Cookie", header});
      }
    }
  }
  return read_text(url, plan);
}

}  // namespace app_core::net
