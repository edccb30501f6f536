#include "app_core/cookies/sites.h"

#include <cstdlib>
#include <string>

#include "app_core/net/hosts.h"
#include "app_core/yt_dlp/url_helpers.h"

namespace app_core::cookies {
namespace {

std::string setting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(fallback);
}

long long number_setting(const char* env, long long fallback) {
  const char* v = std::getenv(env);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return end && *end == '\0' && n >= 0 ? n : fallback;
}

std::string https_root(const std::string& host) { return "https://" + host + "/"; }

// "google.com" of "accounts.google.com"; a two-label host stays whole.
std::string parent_domain(const std::string& host) {
  auto dot = host.find('.');
  if (dot == std::string::npos || host.find('.', dot + 1) == std::string::npos) return host;
  return host.substr(dot + 1);
}

}  // namespace

std::string youtube_domain() { return net::hosts::youtube_domain(); }
std::string youtube_web_host() { return "www." + youtube_domain(); }
std::string google_accounts_host() { return setting("VELMORA_GOOGLE_ACCOUNTS_HOST", "accounts.google.com"); }
std::string bilibili_domain() { return setting("VELMORA_BILIBILI_DOMAIN", "bilibili.com"); }
std::string bilibili_api_host() { return net::hosts::bilibili_api_host(); }
std::string bilibili_referer() { return net::hosts::bilibili_referer(); }

PlatformRules platform_rules(std::string_view platform) {
  PlatformRules r;
  if (platform == "youtube") {
    const std::string home = https_root(youtube_web_host());
    r.cookie_domain = "." + youtube_domain();
    r.cookie_urls = {home, https_root(google_accounts_host())};
    r.critical_names = {"__Secure-3PSID", "LOGIN_INFO", "SID"};
    r.login_page = "https://" + google_accounts_host() + "/ServiceLogin?service=youtube&continue=" + home;
    r.test_page = home + "feed/trending";
    r.kept_sites = {youtube_domain(), parent_domain(google_accounts_host())};
  } else if (platform == "bilibili" || platform == "bilibili_bangumi") {
    const std::string d = bilibili_domain();
    r.cookie_domain = "." + d;
    r.cookie_urls = {https_root("www." + d), https_root("passport." + d), https_root(bilibili_api_host()),
                     https_root("space." + d)};
    r.critical_names = {"SESSDATA"};
    r.login_page = "https://passport." + d + "/login";
    r.test_page = "https://space." + d + "/1";
    r.kept_sites = {d};
  } else if (platform == "douyin" || platform == "kuaishou" || platform == "xiaohongshu" ||
             platform == "instagram") {
    std::string d = platform == "douyin"      ? setting("VELMORA_DOUYIN_DOMAIN", "douyin.com")
                    : platform == "kuaishou"  ? setting("VELMORA_KUAISHOU_DOMAIN", "kuaishou.com")
                    : platform == "instagram" ? setting("VELMORA_INSTAGRAM_DOMAIN", "instagram.com")
                                              : net::hosts::xiaohongshu_domain();
    const std::string home = https_root("www." + d);
    r.cookie_domain = "." + d;
    r.cookie_urls = {home};
    r.kept_sites = {d};
    if (platform == "douyin") {
      r.critical_names = {"sessionid", "sessionid_ss"};
      r.login_page = home;
      r.test_page = home + "user/MS4wLjABAAAA" + std::string(38, '0');
    } else if (platform == "kuaishou") {
      r.critical_names = {"userId", "kuaishou.server.web_st", "kuaishou.server.web_ph"};
      r.login_page = home;
      r.test_page = home;
    } else if (platform == "xiaohongshu") {
      r.critical_names = {"web_session"};
      r.login_page = home;
      r.test_page = home;
    } else {
      r.critical_names = {"sessionid"};
      r.login_page = home + "accounts/login/";
      r.test_page = home + "instagram/";
    }
  } else {
    r.test_page = "https://example.com/";
  }
  return r;
}

std::string cookie_domain_for_platform(std::string_view platform) { return platform_rules(platform).cookie_domain; }
std::string login_page_url(std::string_view platform) { return platform_rules(platform).login_page; }

runtime::Result<void> check_platform_id(std::string_view platform) {
  if (!yt_dlp::is_platform_id(platform)) return runtime::Err("Invalid platform id: " + std::string(platform));
  return {};
}

LoginTimings login_timings() {
  LoginTimings t;
  t.tick = std::chrono::milliseconds(number_setting("VELMORA_LOGIN_TICK_MS", 1500));
  t.max_ticks = static_cast<unsigned>(number_setting("VELMORA_LOGIN_MAX_TICKS", 200));
  t.retry_pause = std::chrono::milliseconds(number_setting("VELMORA_LOGIN_RETRY_PAUSE_MS", 700));
  t.settle = std::chrono::milliseconds(number_setting("VELMORA_LOGIN_SETTLE_MS", 800));
  t.check_timeout = std::chrono::milliseconds(number_setting("VELMORA_LOGIN_CHECK_TIMEOUT_MS", 8000));
  t.import_timeout = std::chrono::milliseconds(number_setting("VELMORA_COOKIE_IMPORT_TIMEOUT_MS", 120000));
  return t;
}

}  // namespace app_core::cookies
