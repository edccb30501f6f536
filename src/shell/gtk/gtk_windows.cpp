// The GTK back end's windows and their web views: building them (with their signal
// handlers), actions, queries, updates, size hints, maximising and destroying.
#include <algorithm>
#include <cmath>

#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"

namespace shell {

namespace {

// Labels the shell accepts: letters, digits, "-", "/", ":" and "_".
bool valid_label(const std::string& label) { return is_valid_event_name(label); }

}  // namespace

tl::unexpected<std::string> window_not_found(const std::string& label) {
  return runtime::Err("window `" + label + "` not found");
}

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

// The place of a window the application places is marked as given (a
// user-specified position): a window manager then keeps it there, where it
// pushes a window that only suggests its place wholly onto the screen (a
// capsule that reaches past the right edge, as it may).
GdkWindowHints given_place_hint(const GtkWin& w) {
  return w.config.x && w.config.y ? GDK_HINT_USER_POS : static_cast<GdkWindowHints>(0);
}

}  // namespace

void GtkBackend::build_window(GtkWin& w) {
  const auto& c = w.config;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(w.window);
  gtk_window_set_title(GTK_WINDOW(w.window), c.title.c_str());
  // A new window opens within reach of the user (a saved state, given back
  // below, is bounded by the same rule).
  const auto opened = fresh_rect(c, std::max(1, static_cast<int>(std::lround(c.width))),
                                 std::max(1, static_cast<int>(std::lround(c.height))));
  const int width = opened.width, height = opened.height;
  gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
  // A window the user may not resize stays resizable for GTK and is held at
  // its size by the size hints: GTK's own fixed size is never smaller than
  // the web view's natural size (200 x 200), whatever the window asked for.
  if (!c.resizable) {
    hold_size(w, width, height);
  } else {
    set_size_hints(w, width, height);
  }
  gtk_window_set_decorated(GTK_WINDOW(w.window), c.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(w.window), c.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), c.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), c.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(w.window), c.focused);
  gtk_window_set_accept_focus(GTK_WINDOW(w.window), TRUE);
  gtk_window_move(GTK_WINDOW(w.window), opened.x, opened.y);
  if (c.placed_by_application) w.application_place = opened;
  if (c.x && c.y) w.asked_place = opened;
  if (!c.parent.empty())
    if (auto* owner = find(c.parent)) gtk_window_set_transient_for(GTK_WINDOW(w.window), GTK_WINDOW(owner->window));
  if (c.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(w.window));
  if (c.icon)
    if (auto set = set_window_icon(w.window, *c.icon); !set)
      logging::warn(kGtkLog, "window `{}`: icon not set: {}", w.label, set.error());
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
                auto e = RunEvent::for_window(label, WindowEvent::Kind::Focused);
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
                self->deliver_run_event(RunEvent::for_window(label, WindowEvent::Kind::Focused));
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
                // A hidden window keeps the state it had when it was hidden:
                // a window manager drops the state of a withdrawn window
                // (openbox clears _NET_WM_STATE), and that is not the user
                // un-maximising it. It is given back when the window shows.
                if (ev->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) return FALSE;
                // Only a change of the maximised state itself says anything
                // of it: a maximise the shell asked for stays asked while
                // other states (focus, mapping) change before the window
                // manager carries it out.
                if (!win->maximized_here && (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED))
                  win->maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                const bool was_fullscreen = win->fullscreen;
                win->fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                // Out of full screen or the window manager's maximise, the
                // window goes back to where it was before, which the monitors
                // may have left since (they are not followed meanwhile).
                if ((was_fullscreen && !win->fullscreen) || (was_maximized && !win->maximized && !win->maximized_here))
                  self->back_to_normal(*win);
                // A window manager maximising by itself may size and move
                // the window before it says so, in either order and in one
                // step or two: those are not normal places. It may also say
                // so first (openbox does, at times), and then the place noted
                // last is the normal one.
                if (win->maximized && !was_maximized && !win->maximized_here) {
                  win->normal = normal_before_maximise(*win);
                  win->fit_frame = false;
                }
                // Full screen the same: the window manager may move and size
                // the window to the whole monitor before it says so.
                if (win->fullscreen && !was_fullscreen) win->normal = normal_before_maximise(*win);
              }
            return FALSE;
          }));
  // A window that takes the focus when it opens is given it once it is on
  // the screen: asking for the focus when mapped is not enough without a
  // window manager (nothing moves the X focus), nor under one that keeps the
  // focus where the user last clicked.
  if (c.focused)
    connect(w.window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
              std::shared_ptr<GtkBackend> hold;
              auto* self = backend_of(data, hold);
              auto* win = self ? self->find(static_cast<Signals*>(data)->label) : nullptr;
              // The map may be reported after the window was hidden or
              // minimised again: focusing it then would show it again.
              GdkWindow* gdk = gtk_widget_get_window(widget);
              const bool shown = gdk && gtk_widget_get_visible(widget) &&
                                 !(gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
              if (win && !win->focus_given && shown && !win->minimized) {
                win->focus_given = true;
                give_focus(widget);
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
  w.fit_frame = !w.normal;  // a window given a saved place keeps it
  watch_window(w);
  watch_theme();
  watch_monitors();
  watch_window_manager();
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
  deliver_run_event(RunEvent::for_window(label, WindowEvent::Kind::Destroyed));
}

runtime::Result<void> GtkBackend::window_action(const std::string& label, WindowAction action) {
  runtime::Result<void> result;
  auto ran = run_sync([&] {
    GtkWin* w = find(label);
    if (!w) {
      result = window_not_found(label);
      return;
    }
    GtkWindow* win = GTK_WINDOW(w->window);
    switch (action) {
      case WindowAction::Show: show(*w); break;
      case WindowAction::Hide:
        w->focus_given = true;  // its first showing is over
        gtk_widget_hide(w->window);
        break;
      case WindowAction::Focus:
        show(*w);
        gtk_window_present_with_time(win, GDK_CURRENT_TIME);
        if (gtk_widget_get_mapped(w->window)) give_focus(w->window);
        break;
      case WindowAction::Raise: bring_back(*w); break;
      case WindowAction::Minimize:
        w->focus_given = true;
        gtk_window_iconify(win);
        w->minimized = true;
        break;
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
  info.fullscreen = w.fullscreen;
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

void GtkBackend::show(GtkWin& w) {
  GtkWindow* win = GTK_WINDOW(w.window);
  // A window hidden while maximised or full screen comes back so: the window
  // manager forgot that state when it was withdrawn.
  if (!gtk_widget_get_visible(w.window)) {
    if (w.maximized && !w.maximized_here) gtk_window_maximize(win);
    if (w.fullscreen) gtk_window_fullscreen(win);
  }
  gtk_widget_show(w.window);
}

void GtkBackend::bring_back(GtkWin& w) {
  show(w);
  // Un-minimised whatever the back end last heard: a window manager may
  // have iconified it before telling.
  gtk_window_deiconify(GTK_WINDOW(w.window));
  w.minimized = false;
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_raise(gdk);
}

void GtkBackend::back_to_normal(GtkWin& w) {
  // Its frame is fitted into the work area again too: the normal size may
  // have been cut to the work area without one (a window manager that came
  // later frames it). The window manager may have sent its last configure
  // before the state: tried now too.
  w.fit_frame = true;
  bring_onto_monitor(w, true);
  fit_frame_into_work_area(w);
}

void GtkBackend::follow_wm_state(GtkWin& w, bool maximised_on_server) {
  if (maximised_on_server || !w.maximized || w.maximized_here || w.destroying || !w.on_screen ||
      !gtk_widget_get_visible(w.window))
    return;
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk || (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED))) return;
  logging::info(kGtkLog, "window `{}`: the window manager restored it", w.label);
  w.maximized = false;
  back_to_normal(w);
}

// ---- size hints and maximising ----

void GtkBackend::set_size_hints(GtkWin& w, int width, int height) {
  // A minimum larger than the window may be (its work area) would hold it
  // past the work area.
  const auto& c = w.config;
  GdkGeometry g{};
  g.min_width = std::min(static_cast<int>(std::lround(c.min_width)), width);
  g.min_height = std::min(static_cast<int>(std::lround(c.min_height)), height);
  const int hints = (c.min_width > 0 || c.min_height > 0 ? GDK_HINT_MIN_SIZE : 0) | given_place_hint(w);
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g, static_cast<GdkWindowHints>(hints));
}

void GtkBackend::hold_size(GtkWin& w, int width, int height) {
  w.fixed_width = width;
  w.fixed_height = height;
  GdkGeometry g{};
  g.min_width = g.max_width = width;
  g.min_height = g.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | given_place_hint(w)));
}

void GtkBackend::move_resize_now(GtkWin& w, const GtkWin::Rect& r) {
  GtkWindow* win = GTK_WINDOW(w.window);
  const int width = std::max(1, r.width), height = std::max(1, r.height);
  gtk_window_move(win, r.x, r.y);
  gtk_window_resize(win, width, height);
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_move_resize(gdk, r.x, r.y, width, height);
}

bool GtkBackend::at_maximised_place(const GtkWin::Rect& r) {
  const GdkRectangle work = work_area_near(r.x + r.width / 2, r.y + r.height / 2);
  const bool at_corner = std::abs(r.x - work.x) <= kMaximisedFrame && std::abs(r.y - work.y) <= kMaximisedFrame;
  const bool covers = r.width >= work.width - kMaximisedFrame && r.height >= work.height - kMaximisedFrame;
  return at_corner || covers;
}

void GtkBackend::maximize(GtkWin& w) {
  GtkWindow* win = GTK_WINDOW(w.window);
  // The place to un-maximise to; before the window is shown or placed by a
  // window manager, where it was asked to be.
  note_normal_rect(w);
  if (!w.normal) w.normal = current_rect(w);
  w.fit_frame = false;  // a frame that comes later is around the maximised window
  if (window_manager_maximizes()) {
    gtk_window_maximize(win);
    w.maximized = true;
    return;
  }
  // No window manager to do it: the window covers its monitor's work area
  // and keeps its normal place and size for when it is un-maximised.
  if (w.maximized_here || !w.config.resizable) return;
  const auto normal = *w.normal;
  const GdkRectangle work = work_area_near(normal.x + normal.width / 2, normal.y + normal.height / 2);
  w.maximized_here = true;
  w.maximized = true;
  move_resize_now(w, {work.x, work.y, work.width, work.height});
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
  if (w.normal) move_resize_now(w, *w.normal);
}

runtime::Result<WindowInfo> GtkBackend::window_query(const std::string& label, WindowQuery) const {
  runtime::Result<WindowInfo> result = window_not_found(label);
  auto ran = run_sync([&] {
    auto* self = const_cast<GtkBackend*>(this);
    if (GtkWin* w = self->find(label)) result = read_info(*w);
  });
  if (!ran) return tl::unexpected(ran.error());
  return result;
}

runtime::Result<void> GtkBackend::apply_update(GtkWin& w, const WindowUpdate& u) {
  runtime::Result<void> result;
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
      if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) result = set_window_icon(w.window, pix);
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
  if (u.window_icon)
    if (auto set = set_window_icon(w.window, *u.window_icon); !set) result = set;
  if (u.eval) webkit_web_view_evaluate_javascript(w.view, u.eval->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return result;
}

runtime::Result<void> GtkBackend::window_update(const std::string& label, const WindowUpdate& update) {
  runtime::Result<void> result;
  auto ran = run_sync([&, update] {
    GtkWin* w = find(label);
    if (!w) {
      result = window_not_found(label);
      return;
    }
    if (update.navigate) {
      auto target = resolve_url(*update.navigate);
      if (is_app_page(target) != w->trusted) {
        result = runtime::Err("window `" + label + "` cannot show " + origin_of(target));
        return;
      }
    }
    result = apply_update(*w, update);
  });
  if (!ran) return ran;
  return result;
}

}  // namespace shell
