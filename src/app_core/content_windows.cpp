#include "app_core/content_windows.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_core/feature_rules.h"
#include "records/record.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "shell/event.h"
#include "text/utf8.h"

namespace app_core {
namespace {

constexpr std::string_view kTarget = "app_core::content_windows";

// The hosts under which the interface itself is served: the page protocol's
// host, the asset protocol's host and the loopback names.
constexpr std::string_view kLocalHosts[] = {"velmora.localhost", "asset.localhost", "localhost", "127.0.0.1"};

constexpr double kDefaultWidth = 1440, kDefaultHeight = 960;
constexpr double kBesideMaximizedWidth = 1100, kBesideMaximizedHeight = 760;
constexpr double kMinWidth = 640, kMinHeight = 480;
constexpr double kCascade = 36;

// Creation threads still running (for `wait_for_content_window_creations`).
std::mutex g_creations_mutex;
std::condition_variable g_creations_done;
std::size_t g_creations = 0;

// Events sent while no content window was open, for the one being created.
// Bounded: the oldest goes first, and none outlives kHoldEventsFor.
struct HeldEvent {
  std::string event;
  records::Json payload;
  std::chrono::steady_clock::time_point until;
};
constexpr std::size_t kMaxHeldEvents = 64;
constexpr auto kHoldEventsFor = std::chrono::seconds(10);
std::mutex g_held_mutex;
std::deque<HeldEvent> g_held;

void hold_event(const std::string& event, records::Json payload) {
  std::lock_guard lock(g_held_mutex);
  auto now = std::chrono::steady_clock::now();
  while (!g_held.empty() && g_held.front().until < now) g_held.pop_front();
  if (g_held.size() >= kMaxHeldEvents) g_held.pop_front();
  g_held.push_back({event, std::move(payload), now + kHoldEventsFor});
}

std::deque<HeldEvent> take_held_events() {
  std::lock_guard lock(g_held_mutex);
  std::deque<HeldEvent> out;
  out.swap(g_held);
  auto now = std::chrono::steady_clock::now();
  while (!out.empty() && out.front().until < now) out.pop_front();
  return out;
}

bool query_true(const runtime::Result<bool>& r) { return r && *r; }

// The part of "scheme://host[:port]<rest>" from the rest on, when the host is
// a local one ("/" when nothing follows the authority).
std::optional<std::string> local_link_route(std::string_view text) {
  auto sep = text.find("://");
  std::string_view after = text.substr(sep + 3);
  auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  std::string_view host = authority.substr(0, authority.find(':'));
  if (std::find(std::begin(kLocalHosts), std::end(kLocalHosts), host) == std::end(kLocalHosts))
    return std::nullopt;
  if (end == std::string_view::npos) return "/";
  return std::string(after.substr(end));
}

void log_failure(const runtime::Result<void>& r, const char* what, const std::string& label) {
  if (!r) logging::error(kTarget, "Failed to {} content window {}: {}", what, label, r.error());
}

void emit_json_through(const shell::Window& window, const std::string& event, const records::Json& payload) {
  if (auto sent = window.emit(event, payload); !sent)
    logging::error(kTarget, "Failed to emit `{}` to {}: {}", event, window.label(), sent.error());
}

void emit_through(const shell::Window& window, const std::string& event, const std::string& payload) {
  emit_json_through(window, event, records::Json(payload));
}

// What was sent while no content window was open goes to `window`, oldest
// first; taking it under the lock hands each event over exactly once.
void deliver_held_events(const shell::Window& window) {
  for (const auto& held : take_held_events()) emit_json_through(window, held.event, held.payload);
}

std::string next_free_label(const std::vector<shell::Window>& open) {
  std::uint32_t n = 2;
  for (;; ++n) {
    std::string label = "main-" + std::to_string(n);
    if (n == UINT32_MAX) return label;
    bool taken = std::any_of(open.begin(), open.end(), [&](const shell::Window& w) { return w.label() == label; });
    if (!taken) return label;
  }
}

}  // namespace

bool is_content_window_label(const std::string& label) {
  if (label == "main") return true;
  constexpr std::string_view prefix = "main-";
  if (label.size() <= prefix.size() || label.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(label.begin() + prefix.size(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<shell::Window> list_content_windows(const shell::App& app) {
  auto labels = app.window_labels();
  std::sort(labels.begin(), labels.end());
  std::vector<shell::Window> windows;
  for (const auto& label : labels)
    if (is_content_window_label(label)) windows.emplace_back(app, label);
  return windows;
}

bool content_window_is_usable(const shell::Window& window) {
  if (!query_true(window.is_visible())) return false;
  auto minimized = window.is_minimized();
  return !minimized || !*minimized;
}

std::optional<shell::Window> find_content_window(const shell::App& app) {
  auto windows = list_content_windows(app);
  for (const auto& w : windows)
    if (query_true(w.is_focused())) return w;
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if (content_window_is_usable(*it)) return *it;
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if (query_true(it->is_visible())) return *it;
  if (!windows.empty()) return windows.front();
  return std::nullopt;
}

runtime::Result<shell::Window> require_content_window(const shell::App& app) {
  if (auto w = find_content_window(app)) return *w;
  return runtime::Err(std::string(kNoContentWindow));
}

void reveal_content_window(const shell::Window& window) {
  if (query_true(window.is_minimized())) log_failure(window.unminimize(), "unminimize", window.label());
  log_failure(window.show(), "show", window.label());
  log_failure(window.focus(), "focus", window.label());
}

void reveal_all_content_windows(const shell::App& app) {
  for (const auto& w : list_content_windows(app)) reveal_content_window(w);
}

std::optional<shell::Window> reveal_or_recreate_content_window(const shell::App& app) {
  if (auto w = find_content_window(app)) {
    reveal_content_window(*w);
    return w;
  }
  bool creating;
  {
    std::lock_guard lock(g_creations_mutex);
    creating = g_creations > 0;
  }
  // One window at a time: several events in a row start one, not several.
  if (creating) return std::nullopt;
  logging::error(kTarget, "No content window found; recreating. Available: {}", logging::quoted_list(app.window_labels()));
  spawn_content_window_creation(app, std::nullopt);
  return std::nullopt;
}

void emit_to_content_window_if_open(const shell::App& app, const std::string& event, const std::string& payload) {
  auto w = find_content_window(app);
  if (!w) {
    logging::error(kTarget, "No content window for event `{}`", event);
    return;
  }
  emit_through(*w, event, payload);
}

void emit_to_content_window(const shell::App& app, const std::string& event, const std::string& payload) {
  if (auto w = reveal_or_recreate_content_window(app)) {
    deliver_held_events(*w);  // earlier events first
    emit_through(*w, event, payload);
    return;
  }
  hold_for_content_window(app, event, records::Json(payload));
}

void hold_for_content_window(const shell::App& app, const std::string& event, records::Json payload) {
  hold_event(event, std::move(payload));
  if (auto w = find_content_window(app)) deliver_held_events(*w);
}

std::string leading_slash_route(std::string_view text) { return "/" + std::string(text); }

std::optional<std::string> normalize_start_route(const std::optional<std::string>& route) {
  if (!route) return std::nullopt;
  std::string_view text = text::utf8::trim(*route);
  if (text.empty()) return std::nullopt;
  if (text.rfind("mailto:", 0) == 0 || text.rfind("tel:", 0) == 0) return std::nullopt;
  std::string candidate;
  if (text.front() == '/' || text.front() == '#' || text.front() == '?') {
    candidate = std::string(text);
  } else if (text.find("://") != std::string_view::npos) {
    auto local = local_link_route(text);
    if (!local) return std::nullopt;
    candidate = std::move(*local);
  } else {
    candidate = leading_slash_route(text);
  }
  if (candidate.find("..") != std::string::npos || candidate.find('\\') != std::string::npos ||
      candidate.find('\0') != std::string::npos || candidate.find('\n') != std::string::npos)
    return std::nullopt;
  if (candidate == "/" || candidate.size() > kMaxStartRouteBytes) return std::nullopt;
  return candidate;
}

std::string start_route_init_script(const std::string& route) {
  std::string literal;
  try {
    literal = records::Json(route).dump();
  } catch (const std::exception&) {
    literal = "\"/\"";  // not UTF-8: the plain start page
  }
  return fmt::format("try{{sessionStorage.setItem('{}',{});}}catch(_e){{}}", kStartRouteKey, literal);
}

runtime::Result<shell::Window> build_content_window(const shell::App& app, const std::optional<std::string>& route) {
  const std::string label = next_free_label(list_content_windows(app));
  const auto reference = find_content_window(app);

  shell::WindowConfig config;
  config.title = app.config().product_name;
  if (reference) {
    if (auto title = reference->title(); title && !title->empty()) config.title = *title;
  }

  config.width = kDefaultWidth;
  config.height = kDefaultHeight;
  if (reference) {
    auto scale_read = reference->scale_factor();
    double scale = scale_read ? std::max(*scale_read, 0.1) : 1.0;
    if (query_true(reference->is_maximized())) {
      config.width = kBesideMaximizedWidth;
      config.height = kBesideMaximizedHeight;
    } else if (auto size = reference->inner_size()) {
      config.width = std::max(size->width / scale, kMinWidth);
      config.height = std::max(size->height / scale, kMinHeight);
    }
    if (auto pos = reference->outer_position()) {
      config.x = pos->x / scale + kCascade;
      config.y = pos->y / scale + kCascade;
    }
  }
  logging::info(kTarget, "Creating content window `{}` ({}x{})", label, config.width, config.height);

  config.url = "index.html";
  config.min_width = kMinWidth;
  config.min_height = kMinHeight;
  config.resizable = true;
  config.decorations = true;
  config.focused = true;
  config.visible = true;
  config.skip_taskbar = false;
  config.browser_args = std::string(kContentWindowBrowserArgs);
  if (auto normalized = normalize_start_route(route)) config.init_scripts.push_back(start_route_init_script(*normalized));

  auto window = app.create_window(label, config);
  if (!window) return runtime::Err(fmt::format("Failed to create content window `{}`: {}", label, window.error()));
  logging::info(kTarget, "Content window `{}` created", label);
  return *window;
}

void content_window_creation_task(const shell::App& app, const std::optional<std::string>& route) {
  // Choosing the free label and creating the window are one step: two quick
  // creations must not both pick the same label and lose a window.
  static std::mutex building;
  std::lock_guard lock(building);
  auto built = build_content_window(app, route);
  if (!built) {
    logging::error(kTarget, "{}", built.error());
    return;
  }
  // What was sent while no content window was open goes to the new one (the
  // shell holds it until the page listens).
  deliver_held_events(*built);
}

void spawn_content_window_creation(const shell::App& app, std::optional<std::string> route) {
  {
    std::lock_guard lock(g_creations_mutex);
    ++g_creations;
  }
  std::thread([app, route = std::move(route)] {
    content_window_creation_task(app, route);
    std::lock_guard lock(g_creations_mutex);
    if (--g_creations == 0) g_creations_done.notify_all();
  }).detach();
}

bool wait_for_content_window_creations(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_creations_mutex);
  return g_creations_done.wait_for(lock, timeout, [] { return g_creations == 0; });
}

void on_content_window_close_requested(const shell::App& app, const std::string& label,
                                       const shell::CloseRequest& request) {
  if (!is_content_window_label(label)) return;
  if (list_content_windows(app).size() < 2) {
    request.prevent_close();
    auto w = app.window(label);
    // Hidden, the window comes back only through the tray: where no tray
    // icon is on screen it is minimised instead, so the taskbar (or the
    // window itself, on a desktop without a window manager) still reaches it.
    if (!app.tray_shown()) {
      logging::info(kTarget, "Last content window `{}` close requested; no tray icon is shown, minimising", label);
      if (w) (void)w->minimize();
      return;
    }
    logging::info(kTarget, "Last content window `{}` close requested; hiding to tray", label);
    if (w) (void)w->hide();
    return;
  }
  logging::info(kTarget, "Extra content window `{}` closing", label);
}

void on_tray_hidden(const shell::App& app) {
  for (const auto& w : list_content_windows(app)) {
    if (query_true(w.is_visible())) continue;
    logging::info(kTarget, "The tray icon is no longer shown; content window `{}` comes back minimised", w.label());
    // Minimised before it is mapped, it maps minimised where a window manager
    // runs, and plainly shown where none does.
    (void)w.minimize();
    (void)w.show();
  }
}

void create_content_window(const shell::App& app, std::optional<std::string> path) {
  spawn_content_window_creation(app, std::move(path));
}

runtime::Result<void> request_window_close(const shell::App& app, const std::string& label) {
  auto window = app.window(label);
  if (!window) return runtime::Err("window `" + label + "` not found");
  if (!app.is_main_thread()) return window->close();
  app.deliver_close_request(label);
  return {};
}

runtime::Result<void> close_window_keeping_hidden_content_windows(const shell::App& app, const std::string& label,
                                                                 std::string_view error_prefix) {
  std::vector<shell::Window> hidden;
  for (const auto& w : list_content_windows(app))
    if (!query_true(w.is_visible())) hidden.push_back(w);
  if (app.window(label)) {
    if (auto closed = request_window_close(app, label); !closed)
      return runtime::Err(std::string(error_prefix) + closed.error());
  }
  for (const auto& w : hidden) (void)w.hide();
  return {};
}

}  // namespace app_core
