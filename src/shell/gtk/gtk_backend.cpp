// The GTK back end: the main loop, windows and their web views, events into
// pages, the menu bar and the desktop services.
#include <gdk/gdkx.h>

#include <cmath>
#include <cstdlib>
#include <future>

#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/gtk_menu.h"

namespace shell {

namespace {

tl::unexpected<std::string> not_found(const std::string& label) {
  return runtime::Err("window `" + label + "` not found");
}

// Labels the shell accepts: letters, digits, "-", "/", ":" and "_".
bool valid_label(const std::string& label) { return is_valid_event_name(label); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when none.
std::string origin_of(const std::string& uri) {
  auto sep = uri.find("://");
  if (sep == std::string::npos) return {};
  auto end = uri.find_first_of("/?#", sep + 3);
  return lower(uri.substr(0, end));
}

}  // namespace

// ---- channel queue ----

ChannelQueue::ChannelQueue() {
  thread_ = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  });
}

ChannelQueue::~ChannelQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChannelQueue::push(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

// ---- back end ----

GtkBackend::GtkBackend(GtkOptions options, Paths paths)
    : options_(std::move(options)), paths_(std::move(paths)), channel_(std::make_unique<ChannelQueue>()) {}

GtkBackend::~GtkBackend() {
  channel_.reset();
  for (auto& [id, pending] : pending_) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  pending_.clear();
  if (loop_) g_main_loop_unref(loop_);
}

void GtkBackend::attach(std::weak_ptr<AppCore> app) { app_ = std::move(app); }

std::optional<App> GtkBackend::app() const {
  auto core = app_.lock();
  if (!core) return std::nullopt;
  return App(core);
}

std::shared_ptr<PageListeners> GtkBackend::listeners() const {
  if (!listeners_) {
    if (auto a = app()) listeners_ = a->try_state<PageListeners>();
  }
  return listeners_;
}

void GtkBackend::claim_main_thread() {
  if (main_claimed_) return;
  main_claimed_ = true;
  main_thread_ = std::this_thread::get_id();
}

bool GtkBackend::is_main_thread() const { return main_claimed_ && main_thread_ == std::this_thread::get_id(); }

void GtkBackend::post_to_main(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    if (!drain_scheduled_) drain_scheduled_ = schedule = true;
  }
  if (!schedule) return;
  // The jobs run in submission order from one source; a weak reference lets
  // the loop outlive the back end. An idle source attached to the default
  // context always runs on the thread that turns the loop: never inline here
  // (g_main_context_invoke would, on a thread that finds the context free,
  // say a worker while the main thread is still in set-up).
  auto* weak = new std::weak_ptr<GtkBackend>(weak_from_this());
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<GtkBackend>*>(data)->lock()) self->drain();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkBackend>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void GtkBackend::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

runtime::Result<void> GtkBackend::run_sync(const std::function<void()>& fn) const {
  if (is_main_thread()) {
    fn();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  const_cast<GtkBackend*>(this)->post_to_main([fn, done] {
    fn();
    done->set_value();
  });
  auto a = app();
  auto limit = a ? a->config().main_thread_timeout : std::chrono::milliseconds(options_.main_thread_timeout_ms);
  if (future.wait_for(limit) != std::future_status::ready)
    return runtime::Err(a ? a->main_thread_timeout_error() : std::string("the main thread did not answer in time"));
  return {};
}

void GtkBackend::request_exit(int code) {
  {
    std::lock_guard lock(state_mutex_);
    if (exit_code_) return;
    exit_code_ = code;
  }
  post_to_main([this] {
    if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  });
}

std::optional<int> GtkBackend::exit_code() const {
  std::lock_guard lock(state_mutex_);
  return exit_code_;
}

int GtkBackend::run_loop() {
  claim_main_thread();
  if (!exit_code()) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
  }
  // Jobs queued before the exit still run (a reply, a last event).
  drain();
  deliver_exit_once();
  return exit_code().value_or(0);
}

// The run-event callback sees Exit once, after `App::exit`.
void GtkBackend::deliver_exit_once() {
  RunEvent e;
  e.kind = RunEvent::Kind::Exit;
  {
    std::lock_guard lock(state_mutex_);
    if (!exit_code_ || exit_delivered_) return;
    exit_delivered_ = true;
    e.exit_code = *exit_code_;
  }
  // Where every window was, as the run ends.
  for (const auto& w : windows_)
    if (!w->destroying) record_window_state(*w);
  save_window_states();
  deliver_run_event(e);
}

bool GtkBackend::iterate(bool may_block) {
  claim_main_thread();
  bool did = g_main_context_iteration(nullptr, may_block);
  deliver_exit_once();
  return did;
}

void GtkBackend::deliver_run_event(RunEvent e) {
  if (auto a = app()) a->deliver_run_event(e);
}

// ---- web contexts ----

WebKitWebContext* GtkBackend::app_context() {
  if (app_context_) return app_context_;
  auto base = paths_.app_data / "webview";
  auto cache = paths_.app_cache / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  app_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, options_.page_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.page_scheme.c_str());
  register_schemes(app_context_);
  return app_context_;
}

WebKitWebContext* GtkBackend::third_party_context() {
  if (third_party_context_) return third_party_context_;
  // Sign-in pages keep their cookies apart from the application's pages and
  // reach none of the application's schemes.
  auto base = paths_.app_data / "webview-login";
  auto cache = paths_.app_cache / "webview-login";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  third_party_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return third_party_context_;
}

std::string GtkBackend::resolve_url(const std::string& url) const {
  auto sep = url.find(':');
  bool absolute = sep != std::string::npos && sep > 0 &&
                  url.find_first_of("/?#") > sep;  // "scheme:" before any path character
  if (absolute) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return options_.page_scheme + "://localhost/" + path;
}

bool GtkBackend::is_app_page(const std::string& uri) const {
  return origin_of(uri) == lower(options_.page_scheme) + "://localhost";
}

// ---- windows ----

GtkWin* GtkBackend::find(const std::string& label) {
  for (auto& w : windows_)
    if (w->label == label && !w->destroying) return w.get();
  return nullptr;
}

GtkWin* GtkBackend::find_view(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view == view && !w->destroying) return w.get();
  return nullptr;
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::lock_guard lock(state_mutex_);
  return labels_;
}

runtime::Result<void> GtkBackend::create_window(const std::string& label, const WindowConfig& config) {
  if (!valid_label(label))
    return runtime::Err("window label `" + label +
                        "` is invalid: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
  runtime::Result<void> result;
  auto ran = run_sync([&, label, config] {
    if (find(label)) {
      result = runtime::Err("a window with label `" + label + "` already exists");
      return;
    }
    if (!config.parent.empty() && !find(config.parent)) {
      result = runtime::Err("parent window `" + config.parent + "` not found");
      return;
    }
    auto w = std::make_unique<GtkWin>();
    w->label = label;
    w->config = config;
    w->trusted = is_app_page(resolve_url(config.url));
    auto* raw = w.get();
    windows_.push_back(std::move(w));
    {
      std::lock_guard lock(state_mutex_);
      labels_.push_back(label);
    }
    build_window(*raw);
  });
  if (!ran) return ran;
  return result;
}

namespace {

struct Signals {
  std::weak_ptr<GtkBackend> backend;
  std::string label;
};

GtkBackend* backend_of(gpointer data, std::shared_ptr<GtkBackend>& hold) {
  hold = static_cast<Signals*>(data)->backend.lock();
  return hold.get();
}

}  // namespace

void GtkBackend::build_window(GtkWin& w) {
  const auto& c = w.config;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(w.window);
  gtk_window_set_title(GTK_WINDOW(w.window), c.title.c_str());
  const int width = std::max(1, static_cast<int>(std::lround(c.width)));
  const int height = std::max(1, static_cast<int>(std::lround(c.height)));
  gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
  // A window the user may not resize stays resizable for GTK and is held at
  // its size by the size hints: GTK's own fixed size is never smaller than
  // the web view's natural size (200 x 200), whatever the window asked for.
  if (!c.resizable) {
    hold_size(w, width, height);
  } else if (c.min_width > 0 || c.min_height > 0) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(std::lround(c.min_width));
    g.min_height = static_cast<int>(std::lround(c.min_height));
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(w.window), c.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(w.window), c.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), c.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), c.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(w.window), c.focused);
  gtk_window_set_accept_focus(GTK_WINDOW(w.window), TRUE);
  if (c.x && c.y) {
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(*c.x)), static_cast<int>(std::lround(*c.y)));
  } else {
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  }
  if (!c.parent.empty())
    if (auto* owner = find(c.parent)) gtk_window_set_transient_for(GTK_WINDOW(w.window), GTK_WINDOW(owner->window));
  if (c.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(w.window));
  if (c.icon) set_window_icon(w.window, *c.icon);
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w.window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w.window, rgba);
    gtk_widget_set_app_paintable(w.window, TRUE);
  }

  // The web view: the application's own pages share one context (schemes,
  // cookies); every other page lives in the third-party one.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                        w.trusted ? app_context() : third_party_context(), "user-content-manager",
                                        content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, w.trusted && options_.developer_extras);
  webkit_settings_set_javascript_can_access_clipboard(settings, w.trusted);
  if (c.transparent || c.webview_transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  if (w.trusted) {
    install_channel(w);
    for (const auto& script : c.init_scripts) {
      WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, s);
      webkit_user_script_unref(s);
    }
  }

  w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w.window), w.box);
  gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  w.accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accels);
  if (menu_) build_menubar(w);

  auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
    g_signal_connect_data(instance, signal, cb, new Signals{weak_from_this(), w.label},
                          [](gpointer data, GClosure*) { delete static_cast<Signals*>(data); }, GConnectFlags(0));
  };
  connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            std::shared_ptr<GtkBackend> hold;
            if (auto* self = backend_of(data, hold))
              if (auto a = self->app()) a->deliver_close_request(static_cast<Signals*>(data)->label);
            return TRUE;  // the shell destroys the window unless the close was prevented
          }));
  connect(w.window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            std::shared_ptr<GtkBackend> hold;
            if (auto* self = backend_of(data, hold)) {
              const auto& label = static_cast<Signals*>(data)->label;
              if (auto* win = self->find(label); win && !win->focused) {
                win->focused = true;
                auto e = window_run_event(label, WindowEvent::Kind::Focused);
                e.window.focused = true;
                self->deliver_run_event(e);
              }
            }
            return FALSE;
          }));
  connect(w.window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            std::shared_ptr<GtkBackend> hold;
            if (auto* self = backend_of(data, hold)) {
              const auto& label = static_cast<Signals*>(data)->label;
              if (auto* win = self->find(label); win && win->focused) {
                win->focused = false;
                self->deliver_run_event(window_run_event(label, WindowEvent::Kind::Focused));
              }
            }
            return FALSE;
          }));
  connect(w.window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer data) -> gboolean {
            std::shared_ptr<GtkBackend> hold;
            if (auto* self = backend_of(data, hold))
              if (auto* win = self->find(static_cast<Signals*>(data)->label)) {
                const bool was_maximized = win->maximized;
                win->minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                if (!win->maximized_here) win->maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                win->fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                // The window manager may move the window to its maximised
                // place before it says so: that place is not the normal one.
                if (win->maximized && !was_maximized && win->normal && *win->normal == current_rect(*win))
                  win->normal = win->normal_before;
              }
            return FALSE;
          }));
  // A page that starts loading another document loses its listeners; calls
  // it left pending are answered with an error.
  connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event != WEBKIT_LOAD_STARTED) return;
            std::shared_ptr<GtkBackend> hold;
            auto* self = backend_of(data, hold);
            if (!self) return;
            const auto& label = static_cast<Signals*>(data)->label;
            if (auto l = self->listeners()) l->drop_window(label);
            self->reject_pending(label, "the page was unloaded");
            if (GtkWin* win = self->find(label)) win->page_started = std::chrono::steady_clock::now();
          }));
  connect(w.view, "web-process-terminated",
          G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
            std::shared_ptr<GtkBackend> hold;
            auto* self = backend_of(data, hold);
            if (!self) return;
            const auto& label = static_cast<Signals*>(data)->label;
            logging::error(kGtkLog, "the web process of window `{}` ended ({}); reloading the page", label,
                           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended by the system");
            self->reject_pending(label, "the page's web process ended");
            if (auto l = self->listeners()) l->drop_window(label);
            webkit_web_view_reload(view);
          }));
  // A window keeps the kind of page it was built for: the application's own
  // windows never leave its pages (web links open in the user's browser),
  // and sign-in windows never load them.
  connect(w.view, "decide-policy",
          G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) -> gboolean {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
            std::shared_ptr<GtkBackend> hold;
            auto* self = backend_of(data, hold);
            GtkWin* win = self ? self->find(static_cast<Signals*>(data)->label) : nullptr;
            if (!win) return FALSE;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* req = webkit_navigation_action_get_request(action);
            std::string uri = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
            if (uri == "about:blank" || self->is_app_page(uri) == win->trusted) return FALSE;
            webkit_policy_decision_ignore(decision);
            if (win->trusted && (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) &&
                webkit_navigation_action_is_user_gesture(action))
              (void)self->open(uri, false);
            else
              logging::warn(kGtkLog, "window `{}`: navigation to {} refused", win->label, origin_of(uri));
            return TRUE;
          }));
  // Pages never open windows of their own; links meant for a new window open
  // in the user's browser.
  connect(w.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
            std::shared_ptr<GtkBackend> hold;
            if (auto* self = backend_of(data, hold)) {
              WebKitURIRequest* req = webkit_navigation_action_get_request(action);
              const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
              if (uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://")))
                (void)self->open(uri, false);
            }
            return nullptr;
          }));

  // A saved state says whether the window is maximised; the configuration
  // only decides for a window without one.
  const bool state_decides = restore_window_state(w);
  watch_window(w);
  watch_theme();
  webkit_web_view_load_uri(w.view, resolve_url(c.url).c_str());
  gtk_widget_show_all(w.box);
  if (c.webview_focused) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  if (c.maximized && !state_decides) maximize(w);
  if (c.visible) gtk_widget_show(w.window);
}

void GtkBackend::destroy_window(const std::string& label) {
  GtkWin* w = find(label);
  if (!w) return;
  w->destroying = true;
  {
    std::lock_guard lock(state_mutex_);
    std::erase(labels_, label);
  }
  reject_pending(label, "the window was closed");
  if (auto l = listeners()) l->drop_window(label);
  record_window_state(*w);
  save_window_states();
  GtkWidget* window = w->window;
  if (w->accels) g_object_unref(w->accels);
  std::erase_if(windows_, [&](const auto& p) { return p.get() == w; });
  gtk_widget_destroy(window);
  g_object_unref(window);
  deliver_run_event(window_run_event(label, WindowEvent::Kind::Destroyed));
}

runtime::Result<void> GtkBackend::window_action(const std::string& label, WindowAction action) {
  runtime::Result<void> result;
  auto ran = run_sync([&] {
    GtkWin* w = find(label);
    if (!w) {
      result = not_found(label);
      return;
    }
    GtkWindow* win = GTK_WINDOW(w->window);
    switch (action) {
      case WindowAction::Show: gtk_widget_show(w->window); break;
      case WindowAction::Hide: gtk_widget_hide(w->window); break;
      case WindowAction::Focus:
        gtk_widget_show(w->window);
        gtk_window_present_with_time(win, GDK_CURRENT_TIME);
        break;
      case WindowAction::Minimize: gtk_window_iconify(win); w->minimized = true; break;
      case WindowAction::Unminimize: gtk_window_deiconify(win); w->minimized = false; break;
      case WindowAction::Maximize: maximize(*w); break;
      case WindowAction::Unmaximize: unmaximize(*w); break;
      case WindowAction::Destroy: destroy_window(label); break;
    }
  });
  if (!ran) return ran;
  return result;
}

WindowInfo GtkBackend::read_info(const GtkWin& w) const {
  WindowInfo info;
  GtkWindow* win = GTK_WINDOW(w.window);
  info.visible = gtk_widget_get_visible(w.window);
  info.focused = gtk_window_is_active(win);
  info.minimized = w.minimized;
  info.maximized = w.maximized;
  int scale = gtk_widget_get_scale_factor(w.window);
  info.scale_factor = scale;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(win, &width, &height);
  gtk_window_get_position(win, &x, &y);
  info.inner_size = {static_cast<std::uint32_t>(std::max(0, width * scale)),
                     static_cast<std::uint32_t>(std::max(0, height * scale))};
  info.outer_position = {x * scale, y * scale};
  info.outer_size = info.inner_size;
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    info.outer_size = {static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
                       static_cast<std::uint32_t>(std::max(0, frame.height * scale))};
    info.outer_position = {frame.x * scale, frame.y * scale};
  }
  info.current_monitor = monitor_of(w.window);
  if (const char* t = gtk_window_get_title(win)) info.title = t;
  if (const char* u = webkit_web_view_get_uri(w.view)) info.url = u;
  info.theme = theme_.value_or(Theme::Light);  // followed from the first window on
  return info;
}

// ---- size hints and maximising ----

void GtkBackend::hold_size(GtkWin& w, int width, int height) {
  w.fixed_width = width;
  w.fixed_height = height;
  GdkGeometry g{};
  g.min_width = g.max_width = width;
  g.min_height = g.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void GtkBackend::maximize(GtkWin& w) {
  GtkWindow* win = GTK_WINDOW(w.window);
  if (window_manager_maximizes()) {
    gtk_window_maximize(win);
    w.maximized = true;
    return;
  }
  // No window manager to do it: the window covers its monitor's work area
  // and keeps its normal place and size for when it is un-maximised.
  if (w.maximized_here || !w.config.resizable) return;
  note_normal_rect(w);
  if (!w.normal) w.normal = current_rect(w);  // not shown yet: where it was asked to be
  const auto normal = *w.normal;
  const GdkRectangle work = work_area_near(normal.x + normal.width / 2, normal.y + normal.height / 2);
  w.maximized_here = true;
  w.maximized = true;
  gtk_window_move(win, work.x, work.y);
  gtk_window_resize(win, std::max(1, work.width), std::max(1, work.height));
}

void GtkBackend::unmaximize(GtkWin& w) {
  GtkWindow* win = GTK_WINDOW(w.window);
  if (!w.maximized_here) {
    gtk_window_unmaximize(win);
    w.maximized = false;
    return;
  }
  w.maximized_here = false;
  w.maximized = false;
  if (w.normal) {
    gtk_window_move(win, w.normal->x, w.normal->y);
    gtk_window_resize(win, std::max(1, w.normal->width), std::max(1, w.normal->height));
  }
}

runtime::Result<WindowInfo> GtkBackend::window_query(const std::string& label, WindowQuery) const {
  runtime::Result<WindowInfo> result = not_found(label);
  auto ran = run_sync([&] {
    auto* self = const_cast<GtkBackend*>(this);
    if (GtkWin* w = self->find(label)) result = read_info(*w);
  });
  if (!ran) return tl::unexpected(ran.error());
  return result;
}

void GtkBackend::apply_update(GtkWin& w, const WindowUpdate& u) {
  GtkWindow* win = GTK_WINDOW(w.window);
  if (u.title) gtk_window_set_title(win, u.title->c_str());
  if (u.size) {
    const int width = std::max(1, static_cast<int>(std::lround(u.size->first)));
    const int height = std::max(1, static_cast<int>(std::lround(u.size->second)));
    if (!w.config.resizable) hold_size(w, width, height);
    gtk_window_resize(win, width, height);
  }
  if (u.position)
    gtk_window_move(win, static_cast<int>(std::lround(u.position->first)),
                    static_cast<int>(std::lround(u.position->second)));
  if (u.always_on_top) gtk_window_set_keep_above(win, *u.always_on_top);
  if (u.icon && !u.icon->empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader, u.icon->data(), u.icon->size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, pix);
    } else {
      logging::warn(kGtkLog, "window `{}`: icon not decoded: {}", w.label, error ? error->message : "unknown");
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
  }
  if (u.navigate) {
    auto target = resolve_url(*u.navigate);
    // A window keeps the kind it was built as: a sign-in window never turns
    // into one with the command channel, and the other way round.
    if (is_app_page(target) == w.trusted)
      webkit_web_view_load_uri(w.view, target.c_str());
    else
      logging::warn(kGtkLog, "window `{}`: navigation to {} refused", w.label, origin_of(target));
  }
  if (u.window_icon) set_window_icon(w.window, *u.window_icon);
  if (u.eval) webkit_web_view_evaluate_javascript(w.view, u.eval->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

runtime::Result<void> GtkBackend::window_update(const std::string& label, const WindowUpdate& update) {
  runtime::Result<void> result;
  auto ran = run_sync([&, update] {
    GtkWin* w = find(label);
    if (!w) {
      result = not_found(label);
      return;
    }
    if (update.navigate) {
      auto target = resolve_url(*update.navigate);
      if (is_app_page(target) != w->trusted) {
        result = runtime::Err("window `" + label + "` cannot show " + origin_of(target));
        return;
      }
    }
    apply_update(*w, update);
  });
  if (!ran) return ran;
  return result;
}

// ---- events into pages ----

runtime::Result<void> GtkBackend::deliver_event(const Event& event) {
  if (event.target != kAllWindows) {
    auto labels = window_labels();
    if (std::find(labels.begin(), labels.end(), event.target) == labels.end()) return not_found(event.target);
  }
  post_to_main([weak = weak_from_this(), event] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& w : self->windows_) {
      if (w->destroying || !w->trusted) continue;
      if (event.target == kAllWindows || event.target == w->label) self->dispatch_to_page(*w, event);
    }
  });
  return {};
}

// ---- menus ----

runtime::Result<void> GtkBackend::set_menu(const Menu& menu) {
  return run_sync([&, menu] {
    menu_ = menu;
    for (auto& w : windows_)
      if (!w->destroying) build_menubar(*w);
  });
}

void GtkBackend::build_menubar(GtkWin& w) {
  if (w.menubar) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  if (!menu_ || !w.trusted || !wants_menu_bar(w.label)) return;
  w.menubar = build_gtk_menu_bar(*menu_, w.accels, [weak = weak_from_this(), view = w.view](const MenuItem& item) {
    auto self = weak.lock();
    if (!self) return;
    GtkWin* win = self->find_view(view);
    if (run_predefined_item(item.id, win ? win->window : nullptr, view)) return;
    // Full screen and the web inspector are the window's own business here.
    if (win && item.id == "toggle_fullscreen") {
      win->fullscreen ? gtk_window_unfullscreen(GTK_WINDOW(win->window)) : gtk_window_fullscreen(GTK_WINDOW(win->window));
      return;
    }
    if (win && item.id == "toggle_devtools" && self->options().developer_extras) {
      // A second choice closes what the first opened.
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return;
    }
    if (auto a = self->app()) a->deliver_menu_click(item.id);
  });
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menubar);
}

// ---- desktop services ----

DialogResult GtkBackend::show_dialog(const DialogRequest& request) {
  DialogResult answer;
  auto ran = run_sync([&] {
    GtkWindow* parent = nullptr;
    if (auto* w = find(request.parent_window)) parent = GTK_WINDOW(w->window);
    if (request.kind == DialogRequest::Kind::Message || request.kind == DialogRequest::Kind::Confirm) {
      bool confirm = request.kind == DialogRequest::Kind::Confirm;
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            request.message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), request.title.c_str());
      int r = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      if (r == GTK_RESPONSE_OK) answer = DialogResult::ok();
      return;
    }
    GtkFileChooserAction action = request.kind == DialogRequest::Kind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : request.kind == DialogRequest::Kind::SaveFile  ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The native chooser goes through the desktop portal where there is one.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, request.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
    if (!request.default_path.empty()) {
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(fc, request.default_path.c_str());
      else
        gtk_file_chooser_set_current_folder(fc, request.default_path.c_str());
    }
    for (const auto& [name, extensions] : request.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, f);
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      GSList* files = gtk_file_chooser_get_filenames(fc);
      for (GSList* it = files; it; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      answer = DialogResult::ok(std::move(paths));
    }
    g_object_unref(chooser);
  });
  if (!ran) logging::warn(kGtkLog, "dialog: {}", ran.error());
  return answer;
}

runtime::Result<void> GtkBackend::open(const std::string& what, bool reveal) {
  std::string target = what;
  if (reveal) {
    auto slash = target.rfind('/');
    target = slash == std::string::npos || slash == 0 ? std::string("/") : target.substr(0, slash);
  }
  // URLs and paths go to the desktop's opener, never through a shell.
  GError* error = nullptr;
  bool ok;
  if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) {
    ok = g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error);
  } else {
    GFile* file = g_file_new_for_path(target.c_str());
    char* uri = g_file_get_uri(file);
    ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    g_object_unref(file);
  }
  if (ok) return {};
  std::string why = error ? error->message : "no application answered";
  if (error) g_error_free(error);
  return runtime::Err("cannot open " + what + ": " + why);
}

runtime::Result<void> GtkBackend::write_clipboard(const std::string& text) {
  return run_sync([&] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  });
}

runtime::Result<std::string> GtkBackend::read_clipboard() {
  std::string text;
  auto ran = run_sync([&] {
    if (gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
      text = t;
      g_free(t);
    }
  });
  if (!ran) return tl::unexpected(ran.error());
  return text;
}

runtime::Result<void> GtkBackend::notify(const Notification& n) {
  // Desktop notifications over the session bus; without one the call fails.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return runtime::Err("notification not shown: " + why);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Velmora", 0u, n.icon.c_str(), n.title.c_str(), n.body.c_str(), nullptr,
                    nullptr, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  std::string why = error ? error->message : "no answer";
  if (error) g_error_free(error);
  return runtime::Err("notification not shown: " + why);
}

// ---- GtkApp ----

GtkApp::GtkApp(std::shared_ptr<GtkBackend> backend, App app) : backend_(std::move(backend)), app_(std::move(app)) {}

GtkApp::~GtkApp() {
  // Windows go first, while the application they report to still exists.
  for (const auto& label : backend_->window_labels()) (void)backend_->window_action(label, WindowAction::Destroy);
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(backend_->queue_mutex_);
  dropped.swap(backend_->queue_);
}

std::unique_ptr<GtkApp> GtkApp::open(AppConfig config, std::optional<Paths> paths, GtkOptions options) {
  static std::once_flag once;
  static bool have_display = false;
  std::call_once(once, [] {
    // X11 first (XWayland on a Wayland session): windows are placed, kept
    // above and kept off the taskbar only there.
    gdk_set_allowed_backends("x11,*");
    have_display = gtk_init_check(nullptr, nullptr);
  });
  if (!have_display) return nullptr;
  auto backend = std::make_shared<GtkBackend>(std::move(options), paths ? *paths : Paths::from_environment(config.identifier));
  backend->claim_main_thread();
  App app = App::create(config, paths ? std::move(*paths) : Paths::from_environment(config.identifier), backend);
  return std::unique_ptr<GtkApp>(new GtkApp(backend, app));
}

runtime::Result<void> GtkApp::start(RunEventCallback callback) {
  backend_->claim_main_thread();
  return start_app(app_, std::move(callback));
}

int GtkApp::run(RunEventCallback callback) {
  auto started = start(std::move(callback));
  if (!started) {
    std::fprintf(stderr, "error while running the application: %s\n", started.error().c_str());
    return 1;
  }
  return backend_->run_loop();
}

bool GtkApp::iterate(bool may_block) { return backend_->iterate(may_block); }

std::optional<int> GtkApp::exit_code() const { return backend_->exit_code(); }

}  // namespace shell
