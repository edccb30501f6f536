// What a shell back end provides (headless now, GTK later).
//
// `App` keeps everything that is the same for every back end (state,
// listeners, plug-ins, schemes, routing of calls, stores); the back end owns
// the windows, the main loop and the desktop services. It reports what
// happens (focus, theme, close buttons, clicks) through the `App` it is
// attached to: `deliver_run_event`, `deliver_close_request`,
// `deliver_menu_click`, `deliver_tray_event`, `deliver_second_instance`.
// Window events (moved, resized, files dropped, destroyed...) go to
// `deliver_run_event` on the main thread as `RunEvent::Kind::Window`; the
// `App` passes them on to the plug-ins, the run-event callback and the
// window's listeners. A window created with no `icon` in its config gets the
// one `App::create_window` filled in. When the event loop ends, every window
// still open is destroyed and reports Destroyed before Exit is delivered, so
// the hooks that clean up after a window also run at exit. `window_labels`
// may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.h"
#include "shell/app.h"
#include "shell/event.h"
#include "shell/menu.h"
#include "shell/services.h"
#include "shell/window.h"

namespace shell {

struct AppCore;

enum class WindowAction { Show, Hide, Focus, Raise, Minimize, Unminimize, Maximize, Unmaximize, Destroy };

enum class WindowQuery {
  Visible, Focused, Minimized, Maximized, Fullscreen, ScaleFactor, InnerSize, OuterPosition, Title, Url, OuterSize,
  CurrentMonitor, Theme
};

// Everything a window can be asked; `window_query` fills it whole, the query
// names the field the caller reads (a back end may fail one query only).
struct WindowInfo {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  double scale_factor = 1.0;
  PhysicalSize inner_size;
  PhysicalPosition outer_position;
  std::string title;
  std::string url;
  PhysicalSize outer_size;
  std::optional<Monitor> current_monitor;  // nothing: off every monitor
  Theme theme = Theme::Light;              // the desktop theme the window follows
};

// One change to a window; unset fields stay as they are.
struct WindowUpdate {
  std::optional<std::string> title;
  std::optional<std::pair<double, double>> size;      // logical
  std::optional<std::pair<double, double>> position;  // logical
  std::optional<bool> always_on_top;
  std::optional<std::vector<std::uint8_t>> icon;
  std::optional<WindowIcon> window_icon;  // decoded RGBA, already checked
  std::optional<std::string> navigate;  // URL
  std::optional<std::string> eval;      // script
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once by `App::create`; the back end keeps it to report events.
  virtual void attach(std::weak_ptr<AppCore> app) = 0;

  // Main thread and loop.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  virtual void request_exit(int code) = 0;

  // Windows.
  virtual runtime::Result<void> create_window(const std::string& label, const WindowConfig& config) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual runtime::Result<void> window_action(const std::string& label, WindowAction action) = 0;
  virtual runtime::Result<WindowInfo> window_query(const std::string& label, WindowQuery query) const = 0;
  virtual runtime::Result<void> window_update(const std::string& label, const WindowUpdate& update) = 0;
  // The window's cookie store: all cookies (`url` unset) or those for `url`.
  virtual runtime::Result<std::vector<WebviewCookie>> window_cookies(const std::string& label,
                                                                     const std::optional<std::string>& url) const = 0;

  // Monitors, in the desktop's order; the primary one (nothing when the
  // desktop names none).
  virtual runtime::Result<std::vector<Monitor>> available_monitors() const = 0;
  virtual runtime::Result<std::optional<Monitor>> primary_monitor() const = 0;

  // The name of the application in front (its window class), when the
  // desktop tells it; nothing where it does not (headless, Wayland).
  virtual std::optional<std::string> frontmost_app_name() const { return std::nullopt; }

  // Events to the web views (`event.target` is a label or "*").
  virtual runtime::Result<void> deliver_event(const Event& event) = 0;

  // Menu and tray (data already validated by `App`).
  virtual runtime::Result<void> set_menu(const Menu& menu) = 0;
  virtual runtime::Result<void> set_tray(const TrayConfig& tray) = 0;
  virtual void remove_tray(const std::string& tray_id) = 0;
  // Whether the back end carries out the menu-bar item `item_id` on the
  // window whose bar it is (full screen, the web inspector) before the click
  // reaches the menu listener. A back end that does not says no.
  virtual bool carries_out_menu_item(const std::string& item_id) const {
    (void)item_id;
    return false;
  }
  // Whether the tray icon `tray_id` is on screen. A back end that cannot
  // tell says it is.
  virtual bool tray_shown(const std::string& tray_id) const {
    (void)tray_id;
    return true;
  }

  // Desktop services.
  virtual DialogResult show_dialog(const DialogRequest& request) = 0;
  virtual runtime::Result<void> open(const std::string& what, bool reveal) = 0;  // URL or path
  virtual runtime::Result<void> write_clipboard(const std::string& text) = 0;
  virtual runtime::Result<std::string> read_clipboard() = 0;
  virtual runtime::Result<void> notify(const Notification& notification) = 0;
};

// The start every back end makes: marks the application started, keeps the
// run-event callback, runs the plug-ins' setups in order, then the setup hook,
// then delivers Ready. Call it on the main thread.
runtime::Result<void> start_app(const App& app, RunEventCallback callback);

}  // namespace shell
