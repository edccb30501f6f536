#include "app_core/cookies/login.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app_core/content_windows.h"
#include "app_core/cookies/cookie_files.h"
#include "app_core/cookies/sites.h"
#include "app_core/cookies/validation.h"
#include "app_core/feature_rules.h"
#include "app_core/net/url.h"
#include "app_core/netscape_cookies.h"
#include "app_core/yt_dlp/records.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace app_core::cookies {

using yt_dlp::platform_cookie_file;

namespace {

constexpr std::string_view kScriptPrefix = "VELMORA_JS:";
constexpr std::string_view kScriptSeparator = "|||";
constexpr const char* kPageScript =
    "(function(){var cookies=document.cookie;var hostname=window.location.hostname;"
    "document.title='VELMORA_JS:'+hostname+'|||'+cookies;})();";

template <class T>
std::string debug_form(const runtime::Result<T>& r, auto show) {
  return r ? "Ok(" + show(*r) + ")" : "Err(" + r.error() + ")";
}

std::string labels_list(const shell::App& app) {
  std::string out = "[";
  for (const auto& label : app.window_labels()) {
    if (out.size() > 1) out += ", ";
    out += "\"" + label + "\"";
  }
  return out + "]";
}

// The cookies that belong to the platform's own sites (the domain a cookie
// without one gets is the platform's).
std::vector<shell::WebviewCookie> platform_cookies(std::string_view platform,
                                                   const std::vector<shell::WebviewCookie>& cookies) {
  auto rules = platform_rules(platform);
  if (rules.kept_sites.empty()) return cookies;
  std::vector<shell::WebviewCookie> kept;
  for (const auto& c : cookies) {
    std::string domain = c.domain.value_or(rules.cookie_domain);
    for (const auto& site : rules.kept_sites)
      if (netscape::domain_within(domain, site)) {
        kept.push_back(c);
        break;
      }
  }
  return kept;
}

// Cookies the page script put in the window title.
std::vector<shell::WebviewCookie> cookies_from_title(std::string_view title, std::string_view platform) {
  std::vector<shell::WebviewCookie> out;
  if (title.substr(0, kScriptPrefix.size()) != kScriptPrefix) return out;
  title.remove_prefix(kScriptPrefix.size());
  auto sep = title.find(kScriptSeparator);
  if (sep == std::string_view::npos) return out;
  std::string_view text = title.substr(sep + kScriptSeparator.size());
  const std::string domain = cookie_domain_for_platform(platform);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find("; ", start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      shell::WebviewCookie c;
      c.name = std::string(piece.substr(0, eq));
      c.value = std::string(piece.substr(eq + 1));
      c.domain = domain;
      c.path = "/";
      out.push_back(std::move(c));
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return out;
}

}  // namespace

std::string login_window_label(std::string_view platform) { return "login-" + std::string(platform); }

bool has_critical_login_cookie(const std::vector<shell::WebviewCookie>& cookies, std::string_view platform) {
  auto names = platform_rules(platform).critical_names;
  return std::any_of(cookies.begin(), cookies.end(), [&](const shell::WebviewCookie& c) {
    return std::find(names.begin(), names.end(), c.name) != names.end();
  });
}

bool is_login_complete(const std::vector<shell::WebviewCookie>& cookies, std::string_view platform) {
  if (has_critical_login_cookie(cookies, platform)) return true;
  if (!platform_rules(platform).critical_names.empty()) return false;
  return !cookies.empty();
}

CollectedCookies collect_cookies(const shell::Window& window, std::string_view platform, const std::string& login_url) {
  auto urls = platform_rules(platform).cookie_urls;
  if (std::find(urls.begin(), urls.end(), login_url) == urls.end()) urls.push_back(login_url);
  CollectedCookies out;
  if (auto all = window.cookies()) {
    out.cookies = std::move(*all);
    out.store_read = true;
  } else {
    logging::warn(kLogTarget, "[collect_cookies] cookies() failed: {}", all.error());
  }
  for (const auto& url : urls) {
    if (!net::Url::parse(url)) continue;
    auto some = window.cookies_for_url(url);
    if (!some) continue;
    out.cookies.insert(out.cookies.end(), some->begin(), some->end());
  }
  std::vector<rules::CookieKey> keys;
  keys.reserve(out.cookies.size());
  for (const auto& c : out.cookies)
    keys.push_back({c.name, c.domain ? std::optional<std::string_view>(*c.domain) : std::nullopt});
  std::vector<shell::WebviewCookie> ordered;
  for (auto i : rules::order_cookies(keys)) ordered.push_back(out.cookies[i]);
  out.cookies = std::move(ordered);
  return out;
}

CollectedCookies collect_cookies_with_retry(const shell::Window& window, std::string_view platform,
                                            const std::string& login_url, unsigned attempts) {
  CollectedCookies last;
  for (unsigned i = 1; i <= attempts; ++i) {
    last = collect_cookies(window, platform, login_url);
    logging::info(kLogTarget, "[collect_cookies] attempt {}/{} -> {} cookies (critical={})", i, attempts,
                  last.cookies.size(), has_critical_login_cookie(last.cookies, platform));
    if (is_login_complete(last.cookies, platform)) break;
    if (i < attempts) std::this_thread::sleep_for(login_timings().retry_pause);
  }
  return last;
}

runtime::Result<std::string> persist_login_cookies(const shell::App& app, std::string_view platform,
                                                   const std::vector<shell::WebviewCookie>& cookies) {
  if (auto ok = check_platform_id(platform); !ok) return runtime::Err(ok.error());
  auto own = platform_cookies(platform, cookies);
  if (own.empty()) return runtime::Err(std::string(kNoCookies));
  std::string text = render_cookie_file(platform, own);
  // The site's answer decides before anything is written, so cookies it
  // refuses never replace a sign-in that still works.
  if (!validate_cookie_text(platform, text)) return runtime::Err(std::string(kNoCookies));
  auto path = write_platform_cookie_text(app, platform, text);
  if (!path) return runtime::Err(path.error());
  logging::info(kLogTarget, "[persist_login_cookies] ✅ saved {} cookies -> {}", own.size(), path_text(*path));
  return path_text(*path);
}

void emit_platform_login_status(const shell::App& app, std::string_view platform, std::string_view status,
                                const std::optional<std::string>& path) {
  nlohmann::ordered_json payload;
  payload["platform"] = std::string(platform);
  payload["status"] = std::string(status);
  payload["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
  if (auto sent = app.emit(std::string(kLoginStatusEvent), payload); !sent)
    logging::warn(kLogTarget, "[platform-login-status] emit failed: {}", sent.error());
}

void bring_window_to_front(const shell::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_always_on_top(true);
  (void)window.focus();
  (void)window.set_always_on_top(false);
  (void)window.focus();
}

shell::WindowConfig build_login_window(std::string_view platform, const std::string& page) {
  shell::WindowConfig c;
  c.url = page;
  c.title = "登录 " + std::string(platform);
  c.width = 520;
  c.height = 720;
  c.min_width = 400;
  c.min_height = 500;
  c.resizable = true;
  c.focused = true;
  c.visible = true;
  c.skip_taskbar = false;
  c.browser_args = std::string(kContentWindowBrowserArgs);
  return c;
}

// ---- the login watcher ----

namespace {

struct Watch {
  shell::App app;
  std::string platform;
  std::string label;
  std::string login_url;
  LoginTimings timings;
  unsigned tick = 0;
};

void finish_watch(const std::shared_ptr<Watch>& w, const std::string& status, const std::optional<std::string>& path) {
  yt_dlp::unwatch_login_platform(w->platform);
  logging::info(kLogTarget, "[login_watcher] end platform={} outcome={}", w->platform, status);
  emit_platform_login_status(w->app, w->platform, status, path);
}

void schedule_tick(std::shared_ptr<Watch> w);

// One look at the window. Runs on the blocking pool: the cookie reads wait
// for the web view and the save waits for the site.
void run_tick(const std::shared_ptr<Watch>& w) {
  ++w->tick;
  auto window = w->app.window(w->label);
  if (!window) {
    auto valid = validate_platform_login(w->app, w->platform);
    if (valid && *valid) {
      logging::info(kLogTarget, "[login_watcher] window gone but cookies already valid for {}", w->platform);
      auto dir = get_cookies_dir(w->app);
      finish_watch(w, "success",
                   dir ? std::optional<std::string>(path_text(platform_cookie_file(*dir, w->platform))) : std::nullopt);
    } else {
      logging::info(kLogTarget, "[login_watcher] window gone at tick {} for {}", w->tick, w->platform);
      finish_watch(w, "window_closed", std::nullopt);
    }
    return;
  }
  auto seen = collect_cookies(*window, w->platform, w->login_url);
  if (!has_critical_login_cookie(seen.cookies, w->platform)) {
    if (w->tick % 10 == 0)
      logging::info(kLogTarget, "[login_watcher] tick {}: {} cookies, waiting for critical login cookie", w->tick,
                    seen.cookies.size());
  } else {
    logging::info(kLogTarget, "[login_watcher] critical cookie detected at tick {} ({} cookies), persisting...",
                  w->tick, seen.cookies.size());
    auto fresh = collect_cookies_with_retry(*window, w->platform, w->login_url, 2);
    auto saved = persist_login_cookies(w->app, w->platform, fresh.cookies);
    if (saved) {
      (void)window->close();
      finish_watch(w, "success", *saved);
      return;
    }
    logging::warn(kLogTarget, "[login_watcher] persist failed (will retry): {} — {}", w->platform, saved.error());
  }
  if (w->tick >= w->timings.max_ticks) {
    finish_watch(w, "timeout", std::nullopt);
    return;
  }
  schedule_tick(w);
}

void schedule_tick(std::shared_ptr<Watch> w) {
  auto delay = w->timings.tick;
  runtime::run_after(delay, [w] { (void)runtime::spawn_blocking([w] { run_tick(w); }); });
}

}  // namespace

void spawn_login_watcher(const shell::App& app, const std::string& platform) {
  if (!yt_dlp::watch_login_platform(platform)) {
    logging::info(kLogTarget, "[login_watcher] already watching platform={}, skip duplicate", platform);
    return;
  }
  auto w = std::make_shared<Watch>(Watch{app, platform, login_window_label(platform), login_page_url(platform),
                                         login_timings(), 0});
  logging::info(kLogTarget, "[login_watcher] start platform={} window={} max≈{}s", platform, w->label,
                w->timings.tick.count() * w->timings.max_ticks / 1000);
  emit_platform_login_status(app, platform, "watching", std::nullopt);
  if (w->timings.max_ticks == 0) {
    finish_watch(w, "timeout", std::nullopt);
    return;
  }
  schedule_tick(std::move(w));
}

// ---- commands ----

runtime::Result<void> create_login_window(const shell::App& app, const std::string& platform) {
  if (auto ok = check_platform_id(platform); !ok) return runtime::Err(ok.error());
  const std::string page = login_page_url(platform);
  const std::string label = login_window_label(platform);
  logging::info(kLogTarget, "Creating login window for {} at {}", platform, page);

  if (page != "about:blank" && !net::Url::parse(page))
    return runtime::Err("Invalid login URL " + page + ": not an absolute URL");

  shell::WindowConfig config = build_login_window(platform, page);
  auto owner_refused = [&config](const std::string& why) {
    logging::warn(kLogTarget, "[create_login_window] parent/owner failed ({}), rebuilding without owner", why);
    config.parent.clear();
  };
  if (auto owner = find_content_window(app)) {
    // The owner must still be there to take the login window.
    if (auto alive = owner->is_visible(); alive) {
      config.parent = owner->label();
    } else {
      owner_refused(alive.error());
    }
  } else {
    logging::warn(kLogTarget, "[create_login_window] no content window; login window will be independent");
  }
  // A second opening at the same moment finds the first one's window.
  auto made = app.find_or_create_window(label, config);
  if (!made && !config.parent.empty() && !app.window(config.parent)) {
    // The owner closed between the look and the build: the shell refused
    // it, so the window is built on its own.
    owner_refused(made.error());
    made = app.find_or_create_window(label, config);
  }
  if (!made) {
    logging::error(kLogTarget, "[create_login_window] build failed for '{}': {}", label, made.error());
    return runtime::Err("Failed to create login window: " + made.error());
  }
  if (!made->created) {
    logging::info(kLogTarget, "[create_login_window] Reusing existing window '{}'", label);
    bring_window_to_front(made->window);
    spawn_login_watcher(app, platform);
    return {};
  }
  const shell::Window* const built = &made->window;
  app.on_window_event(label, [label](const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::Destroyed)
      logging::warn(kLogTarget, "[create_login_window] window '{}' Destroyed (closed by user or WebView crashed)",
                    label);
  });
  bring_window_to_front(*built);
  if (logging::enabled(logging::Level::Info, kLogTarget)) {
    auto show_bool = [](bool b) { return std::string(b ? "true" : "false"); };
    logging::info(kLogTarget, "[create_login_window] window '{}' built; visible={}; outer_pos={}; size={}", label,
                  debug_form(built->is_visible(), show_bool),
                  debug_form(built->outer_position(),
                             [](const shell::PhysicalPosition& p) {
                               return "PhysicalPosition { x: " + std::to_string(p.x) + ", y: " + std::to_string(p.y) + " }";
                             }),
                  debug_form(built->outer_size(), [](const shell::PhysicalSize& s) {
                    return "PhysicalSize { width: " + std::to_string(s.width) + ", height: " + std::to_string(s.height) + " }";
                  }));
  }

  std::this_thread::sleep_for(login_timings().settle);
  if (!app.window(label)) {
    if (logging::enabled(logging::Level::Error, kLogTarget))
      logging::error(kLogTarget, "[create_login_window] window '{}' vanished within 800ms after build. Available: {}",
                     label, labels_list(app));
    emit_platform_login_status(app, platform, "vanished", std::nullopt);
    return runtime::Err(std::string(kWindowVanished));
  }
  if (auto again = app.window(label)) {
    bring_window_to_front(*again);
    logging::info(kLogTarget, "[create_login_window] window '{}' still alive after settle; visible={}", label,
                  debug_form(again->is_visible(), [](bool b) { return std::string(b ? "true" : "false"); }));
  }
  spawn_login_watcher(app, platform);
  return {};
}

void close_login_window(const shell::App& app, const std::string& platform) {
  if (auto window = app.window(login_window_label(platform))) (void)window->close();
}

runtime::Result<std::string> extract_cookies_from_window(const shell::App& app, const std::string& platform) {
  if (auto ok = check_platform_id(platform); !ok) return runtime::Err(ok.error());
  const std::string rule(40, '=');
  const std::string label = login_window_label(platform);
  const std::string login_url = login_page_url(platform);
  logging::info(kLogTarget, "[extract_cookies] {}", rule);
  logging::info(kLogTarget, "[extract_cookies] Starting extraction for platform: {}", platform);
  logging::info(kLogTarget, "[extract_cookies] Window label: {}", label);
  logging::info(kLogTarget, "[extract_cookies] Domain: {}", cookie_domain_for_platform(platform));
  logging::info(kLogTarget, "[extract_cookies] Login URL: {}", login_url);

  auto window = app.window(label);
  if (!window) {
    logging::error(kLogTarget, "[extract_cookies] ❌ Login window '{}' not found. Available windows: {}", label,
                   labels_list(app));
    return runtime::Err(std::string(kWindowNotFound));
  }
  logging::info(kLogTarget, "[extract_cookies] ✅ Window found");
  std::string current = window->url().value_or("");
  logging::info(kLogTarget, "[extract_cookies] Current window URL: {}", current);

  auto collected = collect_cookies_with_retry(*window, platform, current, 3);
  auto cookies = std::move(collected.cookies);
  logging::info(kLogTarget, "[extract_cookies] Total cookies collected: {}", cookies.size());

  // The page-title channel is only for a web view whose store cannot be
  // read: the page controls its title.
  if (cookies.empty() && !collected.store_read) {
    logging::warn(kLogTarget, "[extract_cookies] native cookies empty, trying JS fallback...");
    std::this_thread::sleep_for(login_timings().script_before);
    if (auto ran = window->eval(kPageScript); !ran)
      logging::error(kLogTarget, "[extract_cookies] Failed to execute JS: {}", ran.error());
    std::this_thread::sleep_for(login_timings().script_after);
    for (auto& c : cookies_from_title(window->title().value_or(""), platform)) cookies.push_back(std::move(c));
  }

  logging::info(kLogTarget, "[extract_cookies] Closing login window...");
  (void)window->close();
  if (!is_login_complete(cookies, platform)) {
    logging::warn(kLogTarget, "[extract_cookies] ⚠️ No usable login cookies (count={})", cookies.size());
    return runtime::Err(std::string(kNoCookies));
  }
  auto path = persist_login_cookies(app, platform, cookies);
  if (!path) return runtime::Err(path.error());
  emit_platform_login_status(app, platform, "success", *path);
  logging::info(kLogTarget, "[extract_cookies] ✅ Successfully saved cookies to {}", *path);
  logging::info(kLogTarget, "[extract_cookies] {}", rule);
  return *path;
}

}  // namespace app_core::cookies
