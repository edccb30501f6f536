// The video platforms' fixed facts: cookie domain, the addresses whose
// cookies a login window is asked for, the cookie names only a signed-in
// user has, the sign-in page, the page a browser import points yt-dlp at,
// and the sites whose cookies the platform's file keeps. Host names are
// settings with the system's defaults (environment overrides), so tests
// route them to stand-ins on 127.0.0.1.
//
//   VELMORA_YOUTUBE_DOMAIN          youtube.com (YouTube's web host is "www." + it)
//   VELMORA_GOOGLE_ACCOUNTS_HOST    accounts.google.com
//   VELMORA_BILIBILI_DOMAIN         bilibili.com (web, passport and space hosts under it)
//   VELMORA_BILIBILI_API_HOST       api.bilibili.com
//   VELMORA_DOUYIN_DOMAIN           douyin.com
//   VELMORA_KUAISHOU_DOMAIN         kuaishou.com
//   VELMORA_XIAOHONGSHU_DOMAIN      xiaohongshu.com
//   VELMORA_INSTAGRAM_DOMAIN        instagram.com
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace app_core::cookies {

inline constexpr std::string_view kLogTarget = "app_core::yt_dlp::lib";

struct PlatformRules {
  std::string cookie_domain;             // "." + the site's domain; "" for other ids
  std::vector<std::string> cookie_urls;  // in the order they are read
  std::vector<std::string> critical_names;
  std::string login_page = "about:blank";
  std::string test_page;                 // the browser import's page for yt-dlp
  std::vector<std::string> kept_sites;   // sites whose cookies the file keeps; empty: all
};

// The rules of one platform id (compared byte for byte); `bilibili_bangumi`
// has Bilibili's; any other id the neutral ones.
PlatformRules platform_rules(std::string_view platform);
std::string cookie_domain_for_platform(std::string_view platform);
std::string login_page_url(std::string_view platform);

// Hosts and pages the login checks use.
std::string youtube_domain();
std::string youtube_web_host();
std::string google_accounts_host();
std::string bilibili_domain();
std::string bilibili_api_host();
std::string bilibili_referer();  // Bilibili's home page, with its "/"

// A platform id names a file and a window: non-empty ASCII letters, digits,
// "-" and "_" only. Anything else is refused with "Invalid platform id: ".
runtime::Result<void> check_platform_id(std::string_view platform);

// Waits and limits of the sign-in flow, settings so tests can shorten them:
//   VELMORA_LOGIN_TICK_MS (1500), VELMORA_LOGIN_MAX_TICKS (200),
//   VELMORA_LOGIN_RETRY_PAUSE_MS (700), VELMORA_LOGIN_SETTLE_MS (800),
//   VELMORA_LOGIN_CHECK_TIMEOUT_MS (8000), VELMORA_COOKIE_IMPORT_TIMEOUT_MS (120000).
struct LoginTimings {
  std::chrono::milliseconds tick{1500};
  unsigned max_ticks = 200;
  std::chrono::milliseconds retry_pause{700};
  std::chrono::milliseconds settle{800};
  std::chrono::milliseconds script_before{400};
  std::chrono::milliseconds script_after{300};
  std::chrono::milliseconds check_timeout{8000};
  std::chrono::milliseconds import_timeout{120000};
};
LoginTimings login_timings();

}  // namespace app_core::cookies
