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
// second launches) and inject failures into single window operations.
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
  bool always_on_top = false;
  std::vector<WebviewCookie> cookies;  // the web view's cookie store
};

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
  void set_scale_factor(const std::string& label, double scale);
  void click_menu_item(const std::string& item_id, const std::string& tray_id = {});
  void click_tray(const TrayEvent& event);
  void simulate_second_instance(std::vector<std::string> args, std::string cwd);
  // Makes one operation fail with `error` until cleared. For a window label:
  // the `WindowQuery` and `WindowAction` names in snake case ("visible",
  // "minimized", "inner_size", "show", "focus", "unminimize", ...), "update",
  // "emit" (an `emit_to` that window), "create", "cookies" and "cookies_for_url". For "*": "emit" (an
  // application-wide emit), "set_menu", "open", "notify". For a tray id: "set_tray".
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
