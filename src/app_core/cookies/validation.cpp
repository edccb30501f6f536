#include "app_core/cookies/validation.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app_core/cookies/cookie_files.h"
#include "app_core/cookies/sites.h"
#include "app_core/net/client.h"
#include "app_core/netscape_cookies.h"
#include "text/http_status.h"
#include "text/utf8.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "app_core/video_proxy.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "text/link_redaction.h"

namespace app_core::cookies {

using yt_dlp::platform_cookie_file;

namespace {

constexpr std::string_view kYoutubeAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kBilibiliAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36";
constexpr std::uint64_t kMaxAnswerBytes = 4u << 20;

bool has_marker(std::string_view text, std::string_view name) {
  std::string marker = "\t" + std::string(name) + "\t";
  return text.find(marker) != std::string_view::npos;
}

// Digits after one optional "+", fitting 64 bits.
std::optional<std::uint64_t> parse_expiry(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

net::ClientOptions check_client(const char* name, bool follow) {
  net::ClientOptions o;
  o.name = name;
  o.total_timeout = login_timings().check_timeout;
  o.connect_timeout = o.total_timeout;
  if (!follow)
    o.redirect_policy = [](int, const net::Url&, const std::vector<std::string>&) {
      return net::RedirectDecision{net::RedirectAction::Stop, {}};
    };
  return o;
}

}  // namespace

bool validate_youtube_cookies(std::string_view text) {
  if (!has_marker(text, "SID") && !has_marker(text, "__Secure-3PSID")) {
    logging::warn(kLogTarget, "[validate_youtube_cookies] Missing required login cookies");
    return false;
  }
  const std::uint64_t now = now_seconds();
  for (const auto& c : netscape::cookie_lines(text)) {
    if (c.name != "SID" && c.name != "__Secure-3PSID" && c.name != "__Secure-1PSID") continue;
    auto expiry = parse_expiry(c.expiry);
    if (!expiry || *expiry == 0 || *expiry >= now) continue;
    logging::warn(kLogTarget, "[validate_youtube_cookies] Cookie {} expired at {}, now is {}", c.name, *expiry, now);
    return false;
  }
  std::string header = netscape::cookie_header_for_domain(text, youtube_web_host());
  if (header.empty()) return false;

  net::Client client(check_client("youtube login check", false));
  net::Request req;
  req.url = "https://" + youtube_web_host() + "/feed/subscriptions";
  req.headers = {{"User-Agent", std::string(kYoutubeAgent)}, {"Cookie", header}};
  req.on_head = [](const net::ResponseHead&) { return false; };  // the body is never read
  auto res = client.fetch(req);
  if (!res) {
    logging::warn(kLogTarget, "[validate_youtube_cookies] Network request failed: {}", res.error().message);
    return true;
  }
  if (res->status == 200) {
    logging::info(kLogTarget, "[validate_youtube_cookies] Login state confirmed");
    return true;
  }
  if (res->status >= 300 && res->status <= 399) {
    std::string location = res->header("Location").value_or("");
    if (!text::utf8::is_valid(location)) location.clear();
    if (location.find(google_accounts_host()) != std::string::npos ||
        location.find("ServiceLogin") != std::string::npos) {
      logging::warn(kLogTarget, "[validate_youtube_cookies] Redirected to login page: {}", text::redact_link(location));
      return false;
    }
  }
  logging::warn(kLogTarget, "[validate_youtube_cookies] Unexpected status: {}", text::status_with_reason(res->status));
  return true;
}

bool validate_bilibili_cookies(std::string_view text) {
  if (!has_marker(text, "SESSDATA") || !has_marker(text, "DedeUserID")) return false;
  std::string header = netscape::cookie_header_for_domain(text, bilibili_api_host());
  if (header.empty()) return false;

  net::Client client(check_client("bilibili login check", true));
  std::string referer = bilibili_referer();
  std::string origin = referer;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  net::Request req;
  req.url = "https://" + bilibili_api_host() + "/x/web-interface/nav";
  req.headers = {{"User-Agent", std::string(kBilibiliAgent)},
                 {"Cookie", header},
                 {"Referer", referer},
                 {"Origin", origin}};
  req.max_body_bytes = kMaxAnswerBytes;
  auto res = client.fetch(req);
  if (!res) {
    logging::warn(kLogTarget, "[validate_bilibili_cookies] Failed to request nav API: {}", res.error().message);
    return true;
  }
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded()) {
    logging::warn(kLogTarget, "[validate_bilibili_cookies] Failed to parse nav API response: {}",
                  "the answer is not JSON");
    return true;
  }
  std::int64_t code = -1;
  bool is_login = false;
  if (body.is_object()) {
    auto c = body.find("code");
    if (c != body.end() && c->is_number_integer()) {
      if (c->is_number_unsigned()) {
        auto u = c->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(u);
      } else {
        code = c->get<std::int64_t>();
      }
    }
    auto data = body.find("data");
    if (data != body.end() && data->is_object()) {
      auto flag = data->find("isLogin");
      if (flag != data->end() && flag->is_boolean()) is_login = flag->get<bool>();
    }
  }
  if (code == 0 && is_login) {
    logging::info(kLogTarget, "[validate_bilibili_cookies] Login state confirmed");
    return true;
  }
  logging::warn(kLogTarget, "[validate_bilibili_cookies] API returned code={}, isLogin={}", code, is_login);
  return false;
}

runtime::Result<void> check_whole_cookie_file(std::string_view text) {
  if (!netscape::has_file_header(text)) return runtime::Err(std::string("it does not begin with the cookie file header"));
  if (!text.ends_with('\n')) return runtime::Err(std::string("its last line is cut"));
  std::size_t number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool http_only = line.starts_with("#HttpOnly_");
    if (text::utf8::trim(line).empty() || (line.starts_with('#') && !http_only)) continue;
    netscape::CookieLine cookie;
    if (!netscape::parse_cookie_line(line, cookie) || std::count(line.begin(), line.end(), '\t') != 6)
      return runtime::Err("line " + std::to_string(number) + " is no whole cookie");
  }
  return {};
}

bool validate_cookie_text(std::string_view platform, std::string_view text) {
  if (text::utf8::trim(text).empty()) return false;
  if (platform == "youtube") return validate_youtube_cookies(text);
  if (platform == "bilibili" || platform == "bilibili_bangumi") return validate_bilibili_cookies(text);
  return true;
}

runtime::Result<bool> validate_platform_login(const shell::App& app, std::string_view platform) {
  auto dir = get_cookies_dir(app);
  if (!dir) return runtime::Err(dir.error());
  auto path = platform_cookie_file(*dir, platform);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  auto text = read_cookie_file(path);
  if (!text) return runtime::Err(text.error());
  return validate_cookie_text(platform, *text);
}

runtime::Result<bool> validate_platform_cookies(const shell::App& app, const std::string& platform) {
  if (auto ok = check_platform_id(platform); !ok) return runtime::Err(ok.error());
  return validate_platform_login(app, platform);
}

}  // namespace app_core::cookies
