// Inside the GTK back end: the window records and the pieces the back end's
// files share. Only the back end's own files include this (it pulls in GTK
// and WebKit).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/gtk/gtk_app.h"
#include "shell/page_events.h"

namespace shell {

inline constexpr const char* kGtkLog = "shell::gtk";
// The script-message handler pages post their calls to.
inline constexpr const char* kChannelName = "velmora";
// Room for a window manager's frame around a maximised window (logical
// pixels): a window within this of its work area's corner, or of covering
// it, lies where a maximise puts it.
inline constexpr int kMaximisedFrame = 64;

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when none.
std::string origin_of(const std::string& uri);
// The error of a call about a window that does not exist.
tl::unexpected<std::string> window_not_found(const std::string& label);
// Tells a data manager the system's proxy, read once by the shell, so its
// network process looks nothing up itself (gtk_proxy.cpp).
void hand_the_system_proxy_to(WebKitWebsiteDataManager* data);

struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;  // one reference held
  JSCContext* context = nullptr;              // one reference held
  std::string label;
  std::string listen_event;  // a "plugin:event|listen" call: the event it listens for
};

struct GtkWin {
  std::string label;
  WindowConfig config;
  bool trusted = false;  // shows the application's own pages: channel, init scripts, schemes
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accels = nullptr;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  // A window that takes the focus was given it on its first showing, or
  // that showing is over (hidden or minimised since).
  bool focus_given = false;
  bool destroying = false;
  // Events sent before the page listened for them, held a short while
  // (the page of a new window registers its listeners once it has loaded).
  std::chrono::steady_clock::time_point page_started = std::chrono::steady_clock::now();
  std::deque<std::pair<Event, std::chrono::steady_clock::time_point>> held;
  // The size the window is held at when the user may not resize it (logical
  // pixels); GTK's own fixed size would follow the web view's natural size.
  int fixed_width = 0;
  int fixed_height = 0;
  // The last place and size the window had while neither maximised nor full
  // screen (logical pixels): what it returns to and what is recorded.
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  std::optional<Rect> normal;
  // The last few normal rectangles noted, oldest first: the steps a window
  // manager takes while it maximises a window (its size, its place, in
  // either order, before it says so) are noted as normal ones and are
  // taken back when the maximised state comes.
  std::deque<Rect> normal_history;
  // Where the application's own rule put a window it places (the asked
  // place, pulled into a work area, and the shell's moves of it since):
  // a window still there has no place of the user's to record.
  std::optional<Rect> application_place;
  // Where a window given a place opened (the asked place and size, pulled
  // into a work area): its normal rectangle until one is noted. A window
  // maximised before the toolkit heard of its map has none noted.
  std::optional<Rect> asked_place;
  // A new window not yet fitted, with its frame, into the work area
  // (`fit_frame_into_work_area`); a window given its saved state is not.
  bool fit_frame = false;
  // Mapped by the server (its map event came, no unmap since). Before, a
  // window manager building the frame may hold the window anywhere (inside
  // a frame of 1 x 1 at (0, 0)): no reading of it says where it is.
  bool on_screen = false;
  // Maximised by the back end itself, on a desktop whose window manager
  // cannot (or where there is none): sized to the work area.
  bool maximized_here = false;
  // Files of the drag over the page (the web view asks for them as the drag
  // enters), reported when they are dropped.
  std::vector<std::string> drag_paths;
  bool drop_waiting = false;  // dropped before its files arrived
  // The place and size the window system last reported (logical pixels):
  // what is recorded once the display has gone and cannot be asked.
  std::optional<Rect> reported;
  PhysicalPosition last_position{INT32_MIN, INT32_MIN};
  PhysicalSize last_size;
  PhysicalSize last_frame_size;
  int last_scale = 0;
};

// Runs calls from pages off the main thread, one at a time, in arrival order:
// a long synchronous command never freezes the windows, and a page's calls
// reach the dispatch in the order it made them.
class ChannelQueue {
 public:
  ChannelQueue();
  ~ChannelQueue();
  void push(std::function<void()> job);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  GtkBackend(GtkOptions options, Paths paths);
  ~GtkBackend() override;

  // ---- Backend ----
  void attach(std::weak_ptr<AppCore> app) override;
  void post_to_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void request_exit(int code) override;
  runtime::Result<void> create_window(const std::string& label, const WindowConfig& config) override;
  std::vector<std::string> window_labels() const override;
  runtime::Result<void> window_action(const std::string& label, WindowAction action) override;
  runtime::Result<WindowInfo> window_query(const std::string& label, WindowQuery query) const override;
  runtime::Result<void> window_update(const std::string& label, const WindowUpdate& update) override;
  runtime::Result<std::vector<WebviewCookie>> window_cookies(const std::string& label,
                                                             const std::optional<std::string>& url) const override;
  runtime::Result<std::vector<Monitor>> available_monitors() const override;
  runtime::Result<std::optional<Monitor>> primary_monitor() const override;
  std::optional<std::string> frontmost_app_name() const override;
  runtime::Result<void> deliver_event(const Event& event) override;
  runtime::Result<void> set_menu(const Menu& menu) override;
  runtime::Result<void> set_tray(const TrayConfig& tray) override;
  void remove_tray(const std::string& tray_id) override;
  bool tray_shown(const std::string& tray_id) const override;
  bool carries_out_menu_item(const std::string& item_id) const override;
  DialogResult show_dialog(const DialogRequest& request) override;
  runtime::Result<void> open(const std::string& what, bool reveal) override;
  runtime::Result<void> write_clipboard(const std::string& text) override;
  runtime::Result<std::string> read_clipboard() override;
  runtime::Result<void> notify(const Notification& notification) override;

  // ---- loop ----
  void claim_main_thread();
  int run_loop();
  bool iterate(bool may_block);
  std::optional<int> exit_code() const;

  // ---- shared by the back end's files ----
  std::optional<App> app() const;
  const GtkOptions& options() const { return options_; }
  // Runs `fn` on the main thread and waits for it (at most the configured
  // time); on the main thread it runs at once.
  runtime::Result<void> run_sync(const std::function<void()>& fn) const;
  GtkWin* find(const std::string& label);
  GtkWin* find_view(WebKitWebView* view);
  // "<page_scheme>://localhost/<path>" for a relative URL; absolute URLs as they are.
  std::string resolve_url(const std::string& url) const;
  // Whether `uri` is one of the application's own pages.
  bool is_app_page(const std::string& uri) const;
  std::shared_ptr<PageListeners> listeners() const;

  // The web contexts: the application's own (schemes registered) and the one
  // third-party pages share.
  WebKitWebContext* app_context();
  WebKitWebContext* third_party_context();

  // gtk_channel.cpp
  void install_channel(GtkWin& w);
  void reject_pending(const std::string& label, const std::string& why);
  void answer(std::uint64_t call, const InvokeReply& reply);
  void dispatch_to_page(GtkWin& w, const Event& event);
  void release_held(GtkWin& w, const std::string& event_name);
  static const char* page_script();

  // gtk_schemes.cpp
  void register_schemes(WebKitWebContext* context);

  // gtk_window_state.cpp
  std::filesystem::path window_state_path() const;
  void load_window_states();
  void record_window_state(const GtkWin& w);
  void save_window_states();
  // Answers whether the saved state said whether the window is maximised.
  bool restore_window_state(GtkWin& w);
  // Where the window is and how big, logical pixels.
  static GtkWin::Rect current_rect(const GtkWin& w);
  // Where a window at `r` goes to be within reach: `whole`, wholly inside
  // the work area holding its centre; else moved onto the primary monitor
  // only when no monitor shows a corner of it a user can grab.
  static GtkWin::Rect onto_monitor(GtkWin::Rect r, bool whole);
  // Moves a window onto a monitor by that rule after the monitors changed: a
  // window its application places wholly, any other when it is out of reach.
  // Maximised and full-screen windows are the window manager's. Just out of
  // either state (`leaving_state`), the rule applies to the normal place and
  // size it goes back to, not to the size it still has; a window the user
  // may resize is made no larger than the work area.
  void bring_onto_monitor(GtkWin& w, bool leaving_state = false);
  // `r` with its size cut to the work area of the monitor holding its centre.
  static GtkWin::Rect within_work_area_size(GtkWin::Rect r);
  // Where a new window asked at `width` x `height` (logical) opens, by the
  // rule saved sizes follow: its size cut to the work area of the monitor it
  // opens on (the one holding its asked place's centre, else the nearest;
  // the primary for a window given no place), its asked place pulled wholly
  // into that work area, or, with none, centred in it.
  static GtkWin::Rect fresh_rect(const WindowConfig& c, int width, int height);
  // Once a window manager has said what frame it put around a new window,
  // the frame is fitted into the work area too (the frame is not known
  // before): the window is made smaller by what the frame takes beyond it
  // and moved wholly inside. Done once, on a reading that agrees with the
  // configure being handled.
  static void fit_frame_into_work_area(GtkWin& w);
  // Notes the window's place and size while it is in its normal state.
  static void note_normal_rect(GtkWin& w);
  // The normal rectangle a window had before the window manager began to
  // maximise it, now that it says the window is maximised: the noted steps
  // of the maximise (the maximised size anywhere; just before it, a move of
  // the same size to the maximised place) are dropped.
  static std::optional<GtkWin::Rect> normal_before_maximise(GtkWin& w);

  // gtk_windows.cpp: size hints and maximising
  static void hold_size(GtkWin& w, int width, int height);
  // Moves and sizes the window in one request to the server at once: the
  // toolkit alone sends the place now and the size at its next layout, and
  // a window manager or a configure handled between the two sees a place
  // and a size that never went together.
  static void move_resize_now(GtkWin& w, const GtkWin::Rect& r);
  // The size hints of a window the user may resize: its minimum, cut to
  // `width` x `height` (the most it may be to stay in reach), and its place
  // as given.
  static void set_size_hints(GtkWin& w, int width, int height);
  // Whether the rectangle lies at the top-left corner of its monitor's work
  // area or covers it (but for a window manager's frame): where a window
  // manager puts a window it maximises, not a normal place.
  static bool at_maximised_place(const GtkWin::Rect& r);
  // A window out of full screen or the window manager's maximise: back at
  // its normal place (`bring_onto_monitor`) and fitted with its frame.
  void back_to_normal(GtkWin& w);
  // The window manager's word on the window's state (_NET_WM_STATE, as the
  // server holds it): a window it restored from maximised goes back to
  // normal even when GDK never saw it maximised (its state is not always
  // followed once a window manager came while the window was mapped).
  void follow_wm_state(GtkWin& w, bool maximised_on_server);
  void maximize(GtkWin& w);
  void unmaximize(GtkWin& w);
  // Shows the window, in the maximised or full-screen state it was hidden in.
  void show(GtkWin& w);
  // Shows it un-minimised and above the others, the focus left where it is.
  void bring_back(GtkWin& w);

  // gtk_desktop.cpp: monitors, icons, window events, the theme
  static Monitor monitor_record(GdkMonitor* monitor);
  // Every monitor of the display (physical pixels), in GDK's order.
  static std::vector<Monitor> display_monitors();
  static std::optional<Monitor> monitor_of(GtkWidget* window);
  // The work area (logical pixels) of the monitor holding the point, else
  // of the primary monitor.
  static GdkRectangle work_area_near(int x, int y);
  // Gives the keyboard focus to a shown window: through the window manager
  // where one runs, else by setting the X focus (GDK may still believe a
  // window manager that has ended does it).
  static void give_focus(GtkWidget* window);
  // Whether a window manager that maximises windows runs on the display now
  // (asked each time: one may start or stop while the application runs).
  static bool window_manager_maximizes();
  // What the window manager says its frame around `window` adds to the
  // window's size (_NET_FRAME_EXTENTS, logical pixels rounded up); none
  // before it says, or without one.
  struct FrameSize {
    int width = 0, height = 0;
  };
  static std::optional<FrameSize> frame_size(GtkWidget* window);
  // Whether an old-style (XEmbed) system tray runs on the display: where no
  // StatusNotifier watcher is, the tray icon shows there instead.
  static bool xembed_tray_present();
  // Asks the display to tell when the old-style tray's owner of this moment
  // goes away; `gone` then runs on the main thread. Each call follows the
  // owner of its moment (none: nothing to follow).
  static void follow_xembed_tray(void (*gone)());
  // gtk_tray.cpp: once per process, before GTK starts: a session bus that
  // takes the connection and never answers within `limit` is given up for
  // this run (GTK's accessibility bridge and GLib's shared connection wait
  // on it without a time-out, before the first window), with a warning.
  static void give_up_a_silent_session_bus(std::chrono::milliseconds limit);
  // gtk_tray.cpp: once per process, on the main thread: the program outlives
  // its session bus. When the bus ends the tray icons count as gone (a
  // window hidden to the tray comes back minimised) and the log says so.
  // GLib keeps handing out the closed connection while anyone holds it (the
  // indicator library does), so no new bus is joined in this run.
  static void keep_running_without_session_bus();
  // gtk_tray.cpp: the shared session connection (a new reference; null with
  // `error` set when there is none), made the program's as above. Every use
  // of the session bus here goes through it: a connection made later (a bus
  // that came after the start) would end the program when it closes.
  static GDBusConnection* session_bus(GError** error);
  // gtk_proxy.cpp: once per process, after the session bus is made the
  // program's and before any web view: reads the system's proxy (handed to
  // every data manager) and, unless the set-up is automatic or the user
  // named a resolver, names GIO's dummy resolver in the environment, so no
  // process of WebKit makes the default one (which joins the session bus).
  static void settle_the_system_proxy();
  // gtk_proxy.cpp: the programs the desktop's opener starts (the user's
  // browser) get the environment without that name.
  static void leave_out_the_dummy_resolver(GAppLaunchContext* context);
  // gtk_tray.cpp: removes the pictures the tray icons show, and the private
  // folder they lie in once it is empty (a clean exit leaves nothing there).
  void remove_tray_pictures();
  // Gives the window its icon in the sizes the display can carry (16 to 256
  // a side, as far as the picture goes), and, on a window the display shows,
  // checks that the display took them: else the window keeps the icon it
  // had and the error names why.
  static runtime::Result<void> set_window_icon(GtkWidget* window, const WindowIcon& icon);
  static runtime::Result<void> set_window_icon(GtkWidget* window, GdkPixbuf* picture);
  // A new pixbuf of a checked icon (the caller unrefs it); null for a bad one.
  static GdkPixbuf* pixbuf_of(const WindowIcon& icon);
  void watch_window(GtkWin& w);
  void watch_theme();
  // Follows the display's monitors: when one is added, removed or resized,
  // each window is brought back onto one (`bring_onto_monitor`).
  void watch_monitors();
  void monitors_changed();
  // Follows a window manager that starts or ends while the application
  // runs: a window the shell maximised itself is handed to one that starts
  // (once it has framed it), one the window manager maximised is kept
  // maximised by the shell when it ends, so Zoom works either way.
  void watch_window_manager();
  void window_manager_changed();
  void deliver_run_event(RunEvent e);
  // gtk_display_end.cpp: once, after GTK opened its display: a lost
  // connection to it ends the program as `App::exit` does (the exit road,
  // then `GtkOptions::on_display_end`), never touching the display again.
  void meet_display_end();
  // The end after the display went, on the main thread (the exit road
  // unless it is already under way, then the caller's clean-up).
  void end_after_display();

 private:
  void build_window(GtkWin& w);
  void destroy_window(const std::string& label);
  runtime::Result<void> apply_update(GtkWin& w, const WindowUpdate& u);
  WindowInfo read_info(const GtkWin& w) const;
  void deliver_exit_once();
  // The exit road's steps: the windows' places recorded and saved, the tray
  // pictures removed, the Exit run event (once).
  void finish_exit(const RunEvent& e);
  void build_menubar(GtkWin& w);
  void drain();

  GtkOptions options_;
  Paths paths_;
  std::weak_ptr<AppCore> app_;
  std::thread::id main_thread_;
  bool main_claimed_ = false;

  mutable std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  mutable std::mutex state_mutex_;  // labels_, exit_code_
  std::vector<std::string> labels_;
  std::optional<int> exit_code_;
  bool exit_delivered_ = false;
  GMainLoop* loop_ = nullptr;

  // Main thread only.
  std::vector<std::unique_ptr<GtkWin>> windows_;
  std::optional<Menu> menu_;
  WebKitWebContext* app_context_ = nullptr;
  WebKitWebContext* third_party_context_ = nullptr;
  bool theme_watched_ = false;
  bool monitors_watched_ = false;
  nlohmann::json window_states_ = nlohmann::json::object();
  bool window_states_loaded_ = false;
  // The file is the user's as it is (one we may not read, a link to
  // nothing): never saved over.
  bool window_states_left_alone_ = false;
  std::optional<Theme> theme_;
  bool display_ended_ = false;  // nothing may ask the display any more
  bool exit_event_sent_ = false;
  bool window_manager_watched_ = false;
  bool window_manager_look_pending_ = false;

 public:
  // Channel state (main thread only).
  std::map<std::uint64_t, PendingReply> pending_;
  std::uint64_t next_call_ = 1;
  std::unique_ptr<ChannelQueue> channel_;
  mutable std::shared_ptr<PageListeners> listeners_;
  friend class GtkApp;
};

}  // namespace shell
