// The headless back end: the whole shell in memory.
//
// Windows are records (visible, focused, size, scripts run...), events are
// recorded, dialogs answer from a queue ("cancelled" when it is empty), the
// opener and notifications are recorded, the clipboard is a string. Used by
// the tests, by the invoke harness and when no display is present.
//
// Two ways to drive it:
//   - `run(callback)`: setup, then the main loop on this thread until
//     `App::exit(code)`; answers the exit code (1 when setup fails).
//   - `start(callback)` then `pump()` from a test: setup once, then run the
//     pending main-thread work (run events included) whenever the test wants.
// The thread that calls `start`/`run` is the main thread.
//
// Test controls simulate the user (close buttons, focus, theme, menu clicks,
// second launches, moving and resizing windows, dropping files), lay out the
// monitors, and inject failures into single window operations. When the loop
// ends (`App::exit`), every open window is destroyed (each reports
// Destroyed) before Exit is reported. Window moves and resizes made through
// `Window` report Moved and Resized too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace shell {

class HeadlessBackend;

struct RecordedEvent {
  std::string event;
  std::string window;  // the target label, or "*"
  nlohmann::ordered_json payload;
};

struct HeadlessWindowRecord {
  std::string label;
  WindowConfig config;
  std::vector<std::string> evaluated;  // scripts passed to `eval`, in order
  std::vector<std::uint8_t> icon;
  std::optional<WindowIcon> window_icon;  // the decoded icon it shows now
  bool always_on_top = false;
  std::vector<WebviewCookie> cookies;  // the web view's cookie store
};

// A monitor at (x, y) of width × height physical pixels whose work area
// leaves out a bar of `bar` pixels at its bottom.
Monitor headless_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale,
                         std::uint32_t bar = 40, std::string name = "HEADLESS-1");

class HeadlessApp {
 public:
  // Without `paths`, the folders come from the environment for the identifier.
  explicit HeadlessApp(AppConfig config = {}, std::optional<Paths> paths = std::nullopt);
  ~HeadlessApp();

  const App& app() const { return app_; }

  // Plug-in setups, then the setup hook, then the Ready run event. Only once.
  runtime::Result<void> start(RunEventCallback callback = {});
  // Runs every main-thread job queued so far (and the ones they queue);
  // delivers Exit once when exit was requested. Answers the jobs run.
  std::size_t pump();
  // `start`, then the loop until exit; the exit code (1 and a line on
  // standard error when setup fails).
  int run(RunEventCallback callback = {});
  std::optional<int> exit_code() const;

  // ---- recorded output ----
  std::vector<RecordedEvent> events() const;
  void clear_events();
  // Called for every event delivered to the web views, on the emitting thread.
  void on_event(std::function<void(const RecordedEvent&)> subscriber);
  std::vector<std::string> opened() const;  // URLs and paths, "reveal:" prefixed for reveals
  std::vector<Notification> notifications() const;
  std::vector<DialogRequest> dialogs() const;
  std::optional<HeadlessWindowRecord> window_record(const std::string& label) const;

  // ---- scripted user: queued to the main thread, so `pump()` afterwards ----
  void push_dialog_answer(DialogResult answer);
  void user_close(const std::string& label);  // the close button: a close request
  void set_theme(const std::string& label, Theme theme);
  // Moves the window to another scale (sizes and position follow) and
  // reports ScaleFactorChanged.
  void set_scale_factor(const std::string& label, double scale);
  // The desktop's monitors, in order, and which one is primary (nothing:
  // none). Until set: one 1920×1080 monitor at scale 1 whose work area leaves
  // out a 40-pixel bar at the bottom (`headless_monitor(0, 0, 1920, 1080, 1)`),
  // primary. New windows take the primary monitor's scale (else the first's).
  // Takes effect at once; the listing fails with `inject_failure("*",
  // "available_monitors", ...)` and the primary query with "primary_monitor".
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  // The user (or the desktop) moves or resizes the window: the new outer
  // position / inner size in physical pixels, then Moved / Resized.
  void move_window(const std::string& label, PhysicalPosition position);
  void resize_window(const std::string& label, PhysicalSize size);
  // Files dropped on the window: FilesDropped with the paths, in order.
  void drop_files(const std::string& label, std::vector<std::string> paths);
  // The desktop destroys the window with no close request (a crash of its
  // web view, the session ending): Destroyed follows.
  void destroy_window(const std::string& label);
  void click_menu_item(const std::string& item_id, const std::string& tray_id = {});
  void click_tray(const TrayEvent& event);
  void simulate_second_instance(std::vector<std::string> args, std::string cwd);
  // Makes one operation fail with `error` until cleared. For a window label:
  // the `WindowQuery` and `WindowAction` names in snake case ("visible",
  // "minimized", "inner_size", "outer_size", "current_monitor", "show",
  // "focus", "raise", "unminimize", ...), "update",
  // "emit" (an `emit_to` that window), "create", "cookies" and "cookies_for_url". For "*": "emit" (an
  // application-wide emit), "set_menu", "open", "notify", "available_monitors",
  // "primary_monitor". For a tray id: "set_tray".
  // The window's cookie store, as a page would have filled it. A read for an
  // address answers the cookies whose domain matches its host (a leading
  // "." also matches sub-domains), whose path is a prefix of its path, and
  // that are not secure-only on plain http. Failures: "cookies" (the whole
  // store) and "cookies_for_url".
  void set_cookies(const std::string& label, std::vector<WebviewCookie> cookies);
  void inject_failure(const std::string& label, const std::string& operation, std::string error);
  void clear_failures();

 private:
  std::shared_ptr<HeadlessBackend> backend_;
  App app_;
};

}  // namespace shell
