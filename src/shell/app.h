// The application handle: the one object through which the system reaches
// the desktop shell.
//
// `App` is a cheap, shared handle (copy it into tasks and callbacks freely);
// every copy reaches the same application. It holds:
//   - managed state, one instance per type (`manage<T>` / `state<T>`);
//   - windows by label (`create_window`, `window`, `window_labels`);
//   - events to windows and application listeners (`emit`, `emit_to`, `listen`);
//   - the menu and tray icons as data, with click delivery;
//   - custom URI schemes, plug-ins, the permission check and the invoke handler;
//   - the setup hook, the main-thread queue, exit and second launches;
//   - the path resolver, key-value stores, dialogs, opener, clipboard and
//     notifications.
// What a back end must provide lives in shell/backend.h; the in-memory back
// end used by tests and the invoke harness is shell/headless.h.
//
// Threads: every call may be made from any thread. Callbacks the shell makes
// (run events, menu and tray clicks, second launches) run on the main thread;
// listeners run on the emitting thread; invoke handlers and scheme handlers
// run on the thread that delivers the call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/result.h"
#include "shell/event.h"
#include "shell/invoke.h"
#include "shell/menu.h"
#include "shell/paths.h"
#include "shell/plugin.h"
#include "shell/scheme.h"
#include "shell/services.h"
#include "shell/store.h"
#include "shell/window.h"

namespace shell {

class Backend;
struct AppCore;

// The kinds of window state kept across runs (the window-state plug-in's
// flags); a kind left out is neither saved nor restored.
enum WindowStateKind : unsigned {
  kWindowStateSize = 1u << 0,
  kWindowStatePosition = 1u << 1,
  kWindowStateMaximized = 1u << 2,
  kWindowStateVisible = 1u << 3,
  kWindowStateDecorations = 1u << 4,
  kWindowStateFullscreen = 1u << 5,
};
inline constexpr unsigned kAllWindowStateKinds = (1u << 6) - 1;
inline constexpr const char* kDefaultWindowStateFile = ".window-state.json";

struct WindowStateSettings {
  unsigned kinds = kAllWindowStateKinds;
  // A plain file name in the configuration folder; anything else (a path, an
  // empty name) falls back to the default.
  std::string file = kDefaultWindowStateFile;
};

struct AppConfig {
  std::string identifier = "co.velmora.desktop";
  std::string product_name = "Velmora";
  std::string version = "0.1.0";
  // Schemes the deep-link plug-in answers: a second launch whose only
  // argument is a link of one of them raises "deep-link://new-url".
  std::vector<std::string> deep_link_schemes;
  // The application's own window icon, which every window gets unless told
  // otherwise; unset: windows show the desktop's generic icon.
  std::optional<WindowIcon> default_window_icon;
  // How long a command waits for window work carried to the main thread
  // before it answers an error (a stuck main loop never hangs a command).
  std::chrono::milliseconds main_thread_timeout{10000};
  // What windows keep across runs, and the file that keeps it.
  WindowStateSettings window_state;
};

using InvokeHandler = std::function<bool(const App&, InvokeMessage, Resolver)>;
// Allows a plug-in command, or answers the text the call is rejected with.
using PermissionCheck = std::function<runtime::Result<void>(
    const std::string& plugin, const std::string& command, const std::string& window,
    const std::string& origin)>;
using SetupHook = std::function<runtime::Result<void>(const App&)>;
using RunEventCallback = std::function<void(const App&, const RunEvent&)>;
using EventListener = std::function<void(const Event&)>;
// The new launch's arguments (program path first) and working folder.
using SecondInstanceHandler =
    std::function<void(const App&, const std::vector<std::string>& args, const std::string& cwd)>;
using ListenerId = std::uint64_t;

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  // Builds an application on `backend`. Back ends call this; the system gets
  // its `App` from the back end (for example `HeadlessApp::app()`).
  static App create(AppConfig config, Paths paths, std::shared_ptr<Backend> backend);

  const AppConfig& config() const;

  // ---- managed state: one instance per type ----
  // Registering a type twice is a programming error: the program stops.
  template <class T>
  void manage(std::shared_ptr<T> state) const {
    manage_any(typeid(T), std::move(state));
  }
  // The registered instance; the program stops when there is none.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T), true));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T), false));
  }

  // ---- windows ----
  // Fails when the label is taken or malformed (`check_window_label`), the
  // geometry is out of range (`check_window_size`, `check_window_position`),
  // the icon is malformed, or the back end cannot build the window.
  runtime::Result<Window> create_window(const std::string& label, const WindowConfig& config) const;
  // A window made by a fixed label, atomically: the window open under
  // `label`, or a new one built from `config`. Of two callers at once one
  // builds the window and the other is answered with it (`created` false),
  // never with the label's "already exists" refusal. The other failures are
  // `create_window`'s.
  struct FoundOrCreated;
  runtime::Result<FoundOrCreated> find_or_create_window(const std::string& label, const WindowConfig& config) const;
  std::optional<Window> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;  // in creation order
  // Calls `handler` on the main thread with every event of the window
  // `label` (after the run-event callback), until the window is destroyed.
  // A handler belongs to the window open under `label` when it is added (or
  // to the next one of that label, when none is open): a window of the same
  // label opened later does not inherit it, even while the first one's
  // destruction is still on its way to the main thread.
  void on_window_event(const std::string& label, std::function<void(const WindowEvent&)> handler) const;

  // ---- monitors ----
  // In the desktop's order (the first need not be the primary one).
  runtime::Result<std::vector<Monitor>> available_monitors() const;
  // Nothing when the desktop names no primary monitor.
  runtime::Result<std::optional<Monitor>> primary_monitor() const;
  // The application in front, when the desktop tells it (see Backend).
  std::optional<std::string> frontmost_app_name() const;

  // ---- window icons ----
  // The application's own icon (`AppConfig::default_window_icon`).
  std::optional<WindowIcon> default_window_icon() const;
  // The icon new windows get: the default until `set_window_icon` changes it.
  std::optional<WindowIcon> window_icon() const;
  // Changes the icon of windows created from now on (unset: back to the
  // default). Open windows keep theirs: set those with `Window::set_window_icon`.
  runtime::Result<void> set_window_icon(std::optional<WindowIcon> icon) const;

  // ---- events ----
  // To every window ("*") and every listener of `event`.
  runtime::Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) const;
  // To one window (fails when there is no such window) and every listener.
  runtime::Result<void> emit_to(const std::string& label, const std::string& event,
                                const nlohmann::ordered_json& payload) const;
  // To the application's listeners only (events the shell's plug-ins raise).
  void emit_app_event(const std::string& event, const nlohmann::ordered_json& payload) const;
  ListenerId listen(const std::string& event, EventListener listener) const;
  void unlisten(ListenerId id) const;
  // Whether an application listener (not a page) listens for `event`.
  bool has_listener(const std::string& event) const;

  // ---- menu and tray ----
  runtime::Result<void> set_menu(Menu menu) const;
  std::optional<Menu> menu() const;
  void on_menu_event(MenuEventHandler handler) const;
  runtime::Result<void> create_tray(TrayConfig config) const;
  runtime::Result<void> set_tray_menu(const std::string& tray_id, Menu menu) const;
  std::optional<TrayConfig> tray(const std::string& tray_id) const;
  bool remove_tray(const std::string& tray_id) const;
  // Whether some tray icon of the application is on screen (the desktop has
  // a tray that shows it).
  bool tray_shown() const;
  // A click on a menu item (`tray_id` empty: the application menu): goes to
  // the tray's own handler when it has one, else to the menu-event handler.
  void deliver_menu_click(const std::string& item_id, const std::string& tray_id = {}) const;
  // Whether the shell itself carries out the menu-bar item `item_id` on the
  // window whose bar was used (the click still reaches the listener).
  bool carries_out_menu_item(const std::string& item_id) const;
  void deliver_tray_event(const TrayEvent& event) const;

  // ---- custom URI schemes ----
  // Registering a scheme twice is a programming error: the program stops.
  void register_scheme(const std::string& scheme, SchemeHandler handler) const;
  // Hands a request to the scheme's handler; an unknown scheme answers 404.
  runtime::OneShot<SchemeResponse> dispatch_scheme_request(const std::string& scheme,
                                                           SchemeRequest request) const;

  // ---- plug-ins and commands ----
  runtime::Result<void> add_plugin(Plugin plugin) const;  // fails on a duplicate name
  bool has_plugin(const std::string& name) const;
  // The settings a plug-in was added with; nothing for an unknown name.
  std::optional<nlohmann::json> plugin_settings(const std::string& name) const;
  void set_permission_check(PermissionCheck check) const;
  void set_invoke_handler(InvokeHandler handler) const;
  // Routes a call: plug-in calls through the permission check to the plug-in,
  // every other name to the invoke handler. Unknown names are rejected with
  // "Command <name> not found".
  void invoke(InvokeMessage message, Resolver resolver) const;
  runtime::OneShot<InvokeReply> invoke(InvokeMessage message) const;

  // ---- life cycle ----
  void set_setup_hook(SetupHook hook) const;
  // Runs `fn` on the main thread, in submission order.
  void run_on_main_thread(std::function<void()> fn) const;
  // Whether the start has finished: plug-ins set up, the setup step run and
  // Ready delivered (so the log file, when the setup step opens one, is open).
  bool is_ready() const;
  bool is_main_thread() const;
  // Runs `fn` on the main thread (at once when called there) and waits for
  // its answer at most `config().main_thread_timeout`; then answers
  // `main_thread_timeout_error()` and `fn` never runs (work the caller gave
  // up on is not done behind its back). When `fn` has already started as
  // the wait ends, its own answer is awaited and returned.
  template <class T>
  runtime::Result<T> call_on_main_thread(std::function<runtime::Result<T>()> fn) const {
    if (is_main_thread()) return fn();
    enum : int { kPending, kRunning, kAbandoned };
    auto state = std::make_shared<std::atomic<int>>(kPending);
    runtime::OneShot<runtime::Result<T>> answer;
    run_on_main_thread([answer, state, fn = std::move(fn)]() mutable {
      int expected = kPending;
      if (!state->compare_exchange_strong(expected, kRunning)) return;
      answer.set(fn());
    });
    if (auto got = answer.wait_for(config().main_thread_timeout)) return std::move(*got);
    int expected = kPending;
    if (state->compare_exchange_strong(expected, kAbandoned)) return runtime::Err(main_thread_timeout_error());
    return answer.wait();
  }
  // "the window system did not answer within <n> ms (main thread busy)"
  std::string main_thread_timeout_error() const;
  // Ends the event loop: the run-event callback sees Exit, then the loop returns `code`.
  void exit(int code) const;
  void on_second_instance(SecondInstanceHandler handler) const;
  // What the single-instance plug-in does when a second launch arrives:
  // offers a lone deep link to the deep-link plug-in, then calls the handler.
  // Runs on the main thread.
  void deliver_second_instance(std::vector<std::string> args, std::string cwd) const;

  // ---- paths and desktop services ----
  const PathResolver& path() const;
  // The store kept in `file` (relative: inside the application-data folder).
  // Every call for the same file answers the same store.
  runtime::Result<std::shared_ptr<KeyValueStore>> store(const std::string& file = kDefaultStoreFile) const;
  DialogResult show_dialog(const DialogRequest& request) const;
  runtime::Result<void> open_url(const std::string& url) const;
  runtime::Result<void> open_path(const std::string& path) const;
  runtime::Result<void> reveal_path(const std::string& path) const;
  runtime::Result<void> write_clipboard(const std::string& text) const;
  runtime::Result<std::string> read_clipboard() const;
  runtime::Result<void> notify(const Notification& notification) const;

  // What was registered, in order: "single instance", "plugin <name>",
  // "scheme <name>", "state <type>", "permission check", "setup hook",
  // "invoke handler". Start-up order matters to a real shell (plug-ins
  // answer before the schemes, the setup hook is set before commands can
  // arrive); tests read it here.
  std::vector<std::string> registrations() const;

  // ---- for back ends: what the event loop reports ----
  // Runs the run-event callback (on the calling thread; back ends call it on
  // the main thread).
  void deliver_run_event(const RunEvent& event) const;
  // The user (or `Window::close`) asks to close a window: the callback sees a
  // close request; unless it prevents the close, the window is destroyed.
  void deliver_close_request(const std::string& label) const;

  Backend& backend() const;
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void manage_any(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> state_any(std::type_index type, bool required) const;
  std::shared_ptr<AppCore> core_;
};

struct App::FoundOrCreated {
  Window window;
  bool created = false;  // built by this call
};

}  // namespace shell
