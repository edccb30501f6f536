// What the GTK back end reads from the desktop: monitors, the application in
// front, the theme; and what it reports of each window: moves, resizes,
// scale changes and files dropped on it.
//
// GTK 3 gives whole-number scale factors: a desktop scaled by 1.5 reads as 2
// (or 1) here.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"

// Last: X11 headers define names (None, Status, Bool) that clash with others.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace shell {

namespace {

PhysicalRect scaled(const GdkRectangle& r, int scale) {
  return {{r.x * scale, r.y * scale},
          {static_cast<std::uint32_t>(std::max(0, r.width * scale)), static_cast<std::uint32_t>(std::max(0, r.height * scale))}};
}

struct WindowSignal {
  std::weak_ptr<GtkBackend> backend;
  std::string label;
};

void connect(GtkBackend& self, gpointer instance, const char* signal, GCallback cb, const std::string& label) {
  g_signal_connect_data(instance, signal, cb, new WindowSignal{self.weak_from_this(), label},
                        [](gpointer data, GClosure*) { delete static_cast<WindowSignal*>(data); }, GConnectFlags(0));
}

// The window and its back end behind a signal's data, while both live.
std::pair<std::shared_ptr<GtkBackend>, GtkWin*> lookup(gpointer data) {
  auto* sig = static_cast<WindowSignal*>(data);
  auto self = sig->backend.lock();
  GtkWin* w = self ? self->find(sig->label) : nullptr;
  return {self, w};
}

void report_geometry(GtkBackend& self, GtkWin& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  // Its place is reported once the server has mapped it.
  if (!gdk || !w.on_screen) return;
  int scale = gtk_widget_get_scale_factor(w.window);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  PhysicalPosition position{frame.x * scale, frame.y * scale};
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  PhysicalSize size{static_cast<std::uint32_t>(std::max(0, width * scale)),
                    static_cast<std::uint32_t>(std::max(0, height * scale))};
  w.reported = GtkWin::Rect{frame.x, frame.y, width, height};
  if (position != w.last_position) {
    w.last_position = position;
    auto e = RunEvent::for_window(w.label, WindowEvent::Kind::Moved);
    e.window.x = position.x;
    e.window.y = position.y;
    self.deliver_run_event(e);
  }
  // The frame's size is the server's own word, which can come after the
  // toolkit's: a change of either is a resize, so the last configure of a
  // resize is reported too and queries made then see the final size.
  PhysicalSize frame_size{static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
                          static_cast<std::uint32_t>(std::max(0, frame.height * scale))};
  if (size == w.last_size && frame_size == w.last_frame_size) return;
  w.last_size = size;
  w.last_frame_size = frame_size;
  auto e = RunEvent::for_window(w.label, WindowEvent::Kind::Resized);
  e.window.width = size.width;
  e.window.height = size.height;
  self.deliver_run_event(e);
}

// A configure, or the map that puts the window on the screen: the new
// window fitted with its frame, its normal place noted, its place reported.
gboolean placed_once_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto [self, win] = lookup(data);
  if (win) {
    GtkBackend::fit_frame_into_work_area(*win);
    GtkBackend::note_normal_rect(*win);
    report_geometry(*self, *win);
  }
  return FALSE;
}

// A drop of files on the window's page, as a window event.
void report_drop(GtkBackend& self, GtkWin& w) {
  w.drop_waiting = false;
  auto paths = std::exchange(w.drag_paths, {});
  if (paths.empty()) return;
  auto e = RunEvent::for_window(w.label, WindowEvent::Kind::FilesDropped);
  e.window.paths = std::move(paths);
  self.deliver_run_event(e);
}

// The desktop portal's colour scheme: 1 prefers dark, 2 prefers light, 0 says nothing.
std::optional<Theme> portal_theme(GVariant* value) {
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<Theme> theme;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    auto scheme = g_variant_get_uint32(value);
    if (scheme == 1) theme = Theme::Dark;
    if (scheme == 2) theme = Theme::Light;
  }
  if (value) g_variant_unref(value);
  return theme;
}

Theme settings_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
  return dark ? Theme::Dark : Theme::Light;
}

}  // namespace

// ---- monitors ----

Monitor GtkBackend::monitor_record(GdkMonitor* monitor) {
  Monitor m;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  auto rect = scaled(geometry, scale);
  m.position = rect.position;
  m.size = rect.size;
  m.work_area = scaled(work, scale);
  m.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  return m;
}

std::vector<Monitor> GtkBackend::display_monitors() {
  std::vector<Monitor> monitors;
  if (GdkDisplay* display = gdk_display_get_default())
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      monitors.push_back(monitor_record(gdk_display_get_monitor(display, i)));
  return monitors;
}

std::optional<Monitor> GtkBackend::monitor_of(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !gtk_widget_get_mapped(window)) return std::nullopt;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  // The records are in physical pixels, the frame in the toolkit's.
  const int scale = gtk_widget_get_scale_factor(window);
  return monitor_for_centre(display_monitors(), (frame.x + frame.width / 2.0) * scale,
                            (frame.y + frame.height / 2.0) * scale);
}

GdkRectangle GtkBackend::work_area_near(int x, int y) {
  GdkRectangle work{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return work;
  GdkMonitor* chosen = nullptr;
  for (int i = 0; i < gdk_display_get_n_monitors(display) && !chosen; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) chosen = monitor;
  }
  if (!chosen) chosen = gdk_display_get_primary_monitor(display);
  if (!chosen && gdk_display_get_n_monitors(display) > 0) chosen = gdk_display_get_monitor(display, 0);
  if (chosen) gdk_monitor_get_workarea(chosen, &work);
  return work;
}

runtime::Result<std::vector<Monitor>> GtkBackend::available_monitors() const {
  std::vector<Monitor> out;
  auto ran = run_sync([&] { out = display_monitors(); });
  if (!ran) return tl::unexpected(ran.error());
  return out;
}

runtime::Result<std::optional<Monitor>> GtkBackend::primary_monitor() const {
  std::optional<Monitor> out;
  auto ran = run_sync([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr)
      out = monitor_record(primary);
  });
  if (!ran) return tl::unexpected(ran.error());
  return out;
}

// The window class of `_NET_ACTIVE_WINDOW`, as the window manager names it.
std::optional<std::string> GtkBackend::frontmost_app_name() const {
  std::optional<std::string> name;
  (void)run_sync([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    gdk_x11_display_error_trap_push(display);
    Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", True);
    ::Window target = 0;
    if (active != 0) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, DefaultRootWindow(x), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                             &data) == Success &&
          data) {
        if (type == XA_WINDOW && format == 32 && count == 1) target = *reinterpret_cast<::Window*>(data);
        XFree(data);
      }
    }
    if (target != 0) {
      XClassHint hint{};
      if (XGetClassHint(x, target, &hint)) {
        if (hint.res_class && *hint.res_class) name = hint.res_class;
        else if (hint.res_name && *hint.res_name) name = hint.res_name;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
    // A window that went away between the two reads is an X error: trapped.
    if (gdk_x11_display_error_trap_pop(display) != 0) name.reset();
  });
  return name;
}

namespace {

// The 32-bit items of property `name` (of type `type`) on X window `on`,
// empty when it is not set; X errors are the caller's to trap.
std::vector<unsigned long> x_property(Display* x, ::Window on, const char* name, Atom type, long count) {
  std::vector<unsigned long> values;
  Atom got = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, on, XInternAtom(x, name, False), 0, count, False, type, &got, &format, &n, &after, &data) ==
          Success &&
      data) {
    if (got == type && format == 32)
      values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    XFree(data);
  }
  return values;
}

// Whether a window manager announces itself on the display now: its check
// window names itself while it runs.
bool window_manager_running(Display* x) {
  Atom got = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  auto read = [&](::Window on) -> ::Window {
    unsigned char* data = nullptr;
    ::Window found = 0;
    if (XGetWindowProperty(x, on, XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW, &got,
                           &format, &n, &after, &data) == Success &&
        data) {
      if (got == XA_WINDOW && format == 32 && n == 1) found = *reinterpret_cast<::Window*>(data);
      XFree(data);
    }
    return found;
  };
  const ::Window check = read(DefaultRootWindow(x));
  return check != 0 && read(check) == check;
}

// Whether the server holds `window` maximised (either way) in its
// _NET_WM_STATE.
bool maximised_on_server(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!gdk || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  const Atom vert = XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  const Atom horz = XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  bool maximised = false;
  for (auto atom : x_property(x, gdk_x11_window_get_xid(gdk), "_NET_WM_STATE", XA_ATOM, 64))
    maximised |= atom == vert || atom == horz;
  gdk_x11_display_error_trap_pop_ignored(display);
  return maximised;
}

}  // namespace

void GtkBackend::give_focus(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!gdk || !GDK_IS_X11_DISPLAY(display)) {
    if (gdk) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    return;
  }
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  if (window_manager_running(x)) {
    gdk_window_focus(gdk, gdk_x11_display_get_user_time(display));
  } else {
    XRaiseWindow(x, gdk_x11_window_get_xid(gdk));
    XSetInputFocus(x, gdk_x11_window_get_xid(gdk), RevertToParent, CurrentTime);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

bool GtkBackend::window_manager_maximizes() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return true;  // the compositor does it
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  const bool running = window_manager_running(x);
  bool maximizes = false;
  if (running) {
    const Atom wanted = XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    for (auto atom : x_property(x, DefaultRootWindow(x), "_NET_SUPPORTED", XA_ATOM, 4096))
      if (atom == wanted) maximizes = true;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return maximizes;
}

std::optional<GtkBackend::FrameSize> GtkBackend::frame_size(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!gdk || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  const auto v = x_property(x, gdk_x11_window_get_xid(gdk), "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (v.size() != 4) return std::nullopt;  // left, right, top, bottom
  const unsigned long scale = std::max(1, gtk_widget_get_scale_factor(window));
  auto logical = [&](unsigned long a, unsigned long b) {
    return static_cast<int>((std::min(a + b, 1ul << 16) + scale - 1) / scale);
  };
  return FrameSize{logical(v[0], v[1]), logical(v[2], v[3])};
}

namespace {

Atom xembed_tray_selection(Display* x) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XInternAtom(x, name.c_str(), False);
}

// The old-style tray's owner window whose end is awaited, and what runs
// then (main thread only).
struct XembedFollow {
  ::Window owner = 0;
  void (*gone)() = nullptr;
};

XembedFollow& xembed_follow() {
  static XembedFollow follow;
  return follow;
}

GdkFilterReturn on_xembed_owner_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(xevent);
  auto& follow = xembed_follow();
  if (e->type == DestroyNotify && follow.owner && e->xdestroywindow.window == follow.owner) {
    follow.owner = 0;
    if (follow.gone) follow.gone();
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool GtkBackend::xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  return XGetSelectionOwner(x, xembed_tray_selection(x)) != 0;
}

void GtkBackend::follow_xembed_tray(void (*gone)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  auto& follow = xembed_follow();
  follow.gone = gone;
  static bool filtering = false;
  if (!filtering) {
    filtering = true;
    gdk_window_add_filter(nullptr, on_xembed_owner_event, nullptr);
  }
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window owner = XGetSelectionOwner(x, xembed_tray_selection(x));
  if (owner == 0 || owner == follow.owner) return;
  // The owner is another program's window: it may be gone already.
  gdk_x11_display_error_trap_push(display);
  XSelectInput(x, owner, StructureNotifyMask);
  const bool followed = gdk_x11_display_error_trap_pop(display) == 0;
  follow.owner = followed ? owner : 0;
}

// ---- icons ----

GdkPixbuf* GtkBackend::pixbuf_of(const WindowIcon& icon) {
  if (!check_window_icon(icon)) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                             static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pix;
}

namespace {

// The sides a window icon goes to the display at, largest first: what
// desktops show (title bars, task switchers, docks). GDK's X11 back end
// drops the whole list, with only a warning, once it passes what one
// property carries (2 + w x h values a picture, 262,144 in all): a single
// picture of 512 x 512 is past it already. These take 90,000 or so.
constexpr int kIconSides[] = {256, 128, 64, 48, 32, 24, 16};
constexpr unsigned long kMaxIconValues = 262144;

// `picture` scaled to fit `side` x `side`, its shape kept (a new reference).
GdkPixbuf* fitted_to(GdkPixbuf* picture, int side) {
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const double scale = static_cast<double>(side) / std::max(width, height);
  if (scale >= 1) return GDK_PIXBUF(g_object_ref(picture));
  return gdk_pixbuf_scale_simple(picture, std::max(1, static_cast<int>(std::lround(width * scale))),
                                 std::max(1, static_cast<int>(std::lround(height * scale))), GDK_INTERP_BILINEAR);
}

// The values the display holds in X window `xid`'s _NET_WM_ICON; nothing
// when it cannot be asked.
std::optional<unsigned long> icon_values_held(GdkDisplay* display, ::Window xid) {
  Display* x = gdk_x11_display_get_xdisplay(display);
  gdk_x11_display_error_trap_push(display);
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> held;
  if (XGetWindowProperty(x, xid, XInternAtom(x, "_NET_WM_ICON", False), 0, 0, False, XA_CARDINAL, &got, &format,
                         &count, &after, &data) == Success) {
    held = got == XA_CARDINAL && format == 32 ? after / 4 : 0;
    if (data) XFree(data);
  }
  if (gdk_x11_display_error_trap_pop(display) != 0) held.reset();
  return held;
}

}  // namespace

runtime::Result<void> GtkBackend::set_window_icon(GtkWidget* window, GdkPixbuf* picture) {
  // The picture at each side up to its own, each made from the one before
  // (a smoother step than one jump from a large picture), smallest first:
  // whatever the display takes is never the small ones' loss.
  GList* pictures = nullptr;
  unsigned long values = 0;
  GdkPixbuf* from = GDK_PIXBUF(g_object_ref(picture));
  for (const int side : kIconSides) {
    GdkPixbuf* one = fitted_to(from, side);
    g_object_unref(from);
    from = one;
    const int width = gdk_pixbuf_get_width(one), height = gdk_pixbuf_get_height(one);
    if (pictures && width == gdk_pixbuf_get_width(GDK_PIXBUF(pictures->data)) &&
        height == gdk_pixbuf_get_height(GDK_PIXBUF(pictures->data)))
      continue;  // a picture smaller than this side: taken once
    values += 2 + static_cast<unsigned long>(width) * static_cast<unsigned long>(height);
    pictures = g_list_prepend(pictures, g_object_ref(one));
  }
  g_object_unref(from);
  GtkWindow* win = GTK_WINDOW(window);
  GList* before = gtk_window_get_icon_list(win);  // the pictures held references
  gtk_window_set_icon_list(win, pictures);
  g_list_free_full(pictures, g_object_unref);
  // The display's own word, where it can be asked: GDK says nothing of a
  // list it dropped. A window not on the display yet takes it when it is.
  runtime::Result<void> result;
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  if (gdk && GDK_IS_X11_DISPLAY(display)) {
    const auto held = icon_values_held(display, gdk_x11_window_get_xid(gdk));
    if (held && *held != values) {
      result = runtime::Err("the display took no icon of " + std::to_string(gdk_pixbuf_get_width(picture)) + "x" +
                            std::to_string(gdk_pixbuf_get_height(picture)) + " (its window holds " +
                            std::to_string(*held) + " of the " + std::to_string(values) + " values, at most " +
                            std::to_string(kMaxIconValues) + ")");
      gtk_window_set_icon_list(win, before);  // the last icon stays
    }
  }
  g_list_free_full(before, g_object_unref);
  return result;
}

runtime::Result<void> GtkBackend::set_window_icon(GtkWidget* window, const WindowIcon& icon) {
  if (auto ok = check_window_icon(icon); !ok) return ok;
  GdkPixbuf* pix = pixbuf_of(icon);
  if (!pix) return runtime::Err("window icon could not be made into a picture");
  auto set = set_window_icon(window, pix);
  g_object_unref(pix);
  return set;
}

// ---- window events ----

void GtkBackend::watch_window(GtkWin& w) {
  connect(*this, w.window, "configure-event", G_CALLBACK(placed_once_mapped), w.label);
  connect(*this, w.window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent* event, gpointer data) -> gboolean {
            if (GtkWin* win = lookup(data).second) win->on_screen = true;
            return placed_once_mapped(widget, event, data);
          }),
          w.label);
  connect(*this, w.window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            if (GtkWin* win = lookup(data).second) win->on_screen = false;
            return FALSE;
          }),
          w.label);
  // The window manager says what frame it put around the window: the new
  // window is fitted then, not at a later configure (one that may already
  // be a step of a maximise).
  gtk_widget_add_events(w.window, GDK_PROPERTY_CHANGE_MASK);
  // A new frame (another window manager's, or one that came in steps) is
  // fitted too. What the window manager says of the window's state is
  // followed where GDK may not have seen it.
  connect(*this, w.window, "property-notify-event",
          G_CALLBACK(+[](GtkWidget* widget, GdkEventProperty* event, gpointer data) -> gboolean {
            static const GdkAtom frame_extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
            static const GdkAtom wm_state = gdk_atom_intern_static_string("_NET_WM_STATE");
            auto found = lookup(data);
            GtkWin* win = found.second;
            if (!win) return FALSE;
            if (event->atom == frame_extents) {
              win->fit_frame = true;
              fit_frame_into_work_area(*win);
            } else if (event->atom == wm_state) {
              found.first->follow_wm_state(*win, maximised_on_server(widget));
            }
            return FALSE;
          }),
          w.label);
  connect(*this, w.window, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
            auto found = lookup(data);
            auto& self = found.first;
            GtkWin* win = found.second;
            if (!win) return;
            int scale = gtk_widget_get_scale_factor(win->window);
            if (scale == win->last_scale) return;
            win->last_scale = scale;
            auto e = RunEvent::for_window(win->label, WindowEvent::Kind::ScaleFactorChanged);
            e.window.scale_factor = scale;
            self->deliver_run_event(e);
          }),
          w.label);
  w.last_scale = gtk_widget_get_scale_factor(w.window);
  // Files dropped on the page: "text/uri-list" turned into paths. The web
  // view asks for a drag's data as soon as it enters, so the paths are kept
  // until the drop (a drag that only passes over drops nothing). The page
  // still gets the drop as it would anyway.
  connect(*this, w.view, "drag-data-received",
          G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                         gpointer data) {
            auto found = lookup(data);
            GtkWin* win = found.second;
            if (!win || !selection) return;
            win->drag_paths.clear();
            if (gchar** uris = gtk_selection_data_get_uris(selection)) {
              for (gchar** u = uris; *u; ++u) {
                if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                  win->drag_paths.emplace_back(path);
                  g_free(path);
                }
              }
              g_strfreev(uris);
            }
            if (win->drop_waiting) report_drop(*found.first, *win);
          }),
          w.label);
  connect(*this, w.view, "drag-drop",
          G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) -> gboolean {
            auto found = lookup(data);
            if (GtkWin* win = found.second) {
              if (win->drag_paths.empty())
                win->drop_waiting = true;  // reported when the files arrive
              else
                report_drop(*found.first, *win);
            }
            return FALSE;  // the web view handles the drop itself too
          }),
          w.label);
}

// ---- monitor changes ----

void GtkBackend::watch_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_screen_get_default();
  if (monitors_watched_ || !display || !screen) return;
  monitors_watched_ = true;
  using Weak = std::weak_ptr<GtkBackend>;
  auto hold = [this] { return new Weak(weak_from_this()); };
  auto drop = [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); };
  auto on_screen = +[](GdkScreen*, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->monitors_changed();
  };
  auto on_monitor = +[](GdkDisplay*, GdkMonitor*, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->monitors_changed();
  };
  for (const char* signal : {"monitors-changed", "size-changed"})
    g_signal_connect_data(screen, signal, G_CALLBACK(on_screen), hold(), drop, GConnectFlags(0));
  for (const char* signal : {"monitor-added", "monitor-removed"})
    g_signal_connect_data(display, signal, G_CALLBACK(on_monitor), hold(), drop, GConnectFlags(0));
}

void GtkBackend::monitors_changed() {
  for (auto& w : windows_) bring_onto_monitor(*w);
}

// ---- the window manager coming and going ----

namespace {

// Whether X window `w` has been given a window manager's frame (its parent
// is not the root window).
bool framed(Display* x, ::Window w) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, w, &root, &parent, &children, &count)) return false;
  if (children) XFree(children);
  return parent != 0 && parent != root;
}

}  // namespace

void GtkBackend::watch_window_manager() {
  GdkDisplay* display = gdk_display_get_default();
  if (window_manager_watched_ || !display || !GDK_IS_X11_DISPLAY(display)) return;
  window_manager_watched_ = true;
  // A window manager announces itself on the root window; it frames the
  // windows it takes over and, when it ends, the server gives them back to
  // the root. Either is a moment to look again.
  Display* x = gdk_x11_display_get_xdisplay(display);
  XWindowAttributes root{};
  if (XGetWindowAttributes(x, DefaultRootWindow(x), &root))
    XSelectInput(x, DefaultRootWindow(x), root.your_event_mask | PropertyChangeMask);
  using Weak = std::weak_ptr<GtkBackend>;
  gdk_window_add_filter(
      nullptr,
      [](GdkXEvent* xevent, GdkEvent*, gpointer data) -> GdkFilterReturn {
        const auto* e = static_cast<const XEvent*>(xevent);
        bool look = e->type == ReparentNotify;
        if (e->type == PropertyNotify && e->xproperty.window == DefaultRootWindow(e->xproperty.display)) {
          const Atom atom = e->xproperty.atom;
          look = atom == XInternAtom(e->xproperty.display, "_NET_SUPPORTING_WM_CHECK", False) ||
                 atom == XInternAtom(e->xproperty.display, "_NET_SUPPORTED", False);
        }
        if (look)
          if (auto self = static_cast<Weak*>(data)->lock(); self && !self->window_manager_look_pending_) {
            self->window_manager_look_pending_ = true;
            self->post_to_main([weak = Weak(self)] {
              if (auto again = weak.lock()) again->window_manager_changed();
            });
          }
        return GDK_FILTER_CONTINUE;
      },
      new Weak(weak_from_this()));  // for the life of the process, as the filter
}

void GtkBackend::window_manager_changed() {
  window_manager_look_pending_ = false;
  const bool maximizes = window_manager_maximizes();
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  for (auto& w : windows_) {
    GdkWindow* gdk = w->window ? gtk_widget_get_window(w->window) : nullptr;
    if (!gdk || w->destroying) continue;
    // A window manager that came frames the window: the frame is fitted
    // into the work area once it says what it is (a window maximised now,
    // once it is restored).
    if (maximizes) w->fit_frame = true;
    if (w->fullscreen || w->minimized) continue;
    GtkWindow* win = GTK_WINDOW(w->window);
    if (maximizes && w->maximized_here) {
      // A window manager came: it maximises the window itself (with its
      // frame and its state), once it has taken the window over.
      gdk_x11_display_error_trap_push(display);
      const bool taken = framed(x, gdk_x11_window_get_xid(gdk));
      gdk_x11_display_error_trap_pop_ignored(display);
      if (!taken) continue;
      w->maximized_here = false;
      logging::info(kGtkLog, "window `{}`: a window manager started; it keeps the window maximised", w->label);
      // Back at its normal place first: the window manager keeps that for
      // when the window is un-maximised.
      // The toolkit sends its own requests at its next layout, after the
      // maximise: the normal geometry goes to the server at once too.
      if (w->normal) move_resize_now(*w, *w->normal);
      gtk_window_maximize(win);
    } else if (!maximizes && w->maximized && !w->maximized_here) {
      // The window manager is gone: the shell keeps the window maximised,
      // covering its monitor's work area, as it does with none.
      w->maximized_here = true;
      const auto normal = w->normal.value_or(current_rect(*w));
      const GdkRectangle work = work_area_near(normal.x + normal.width / 2, normal.y + normal.height / 2);
      logging::info(kGtkLog, "window `{}`: the window manager ended; the window stays maximised", w->label);
      move_resize_now(*w, {work.x, work.y, work.width, work.height});
    }
  }
}

// ---- theme ----

void GtkBackend::watch_theme() {
  if (theme_watched_) return;
  theme_watched_ = true;
  theme_ = settings_theme();
  auto changed = [](GtkBackend& self, Theme theme) {
    if (self.theme_ == theme) return;
    self.theme_ = theme;
    for (auto& w : self.windows_) {
      if (w->destroying) continue;
      auto e = RunEvent::for_window(w->label, WindowEvent::Kind::ThemeChanged);
      e.window.theme = theme;
      self.deliver_run_event(e);
    }
  };
  using Changed = decltype(changed);
  struct ThemeSignal {
    std::weak_ptr<GtkBackend> backend;
    Changed changed;
  };
  auto on_settings = +[](GObject*, GParamSpec*, gpointer data) {
    auto* sig = static_cast<ThemeSignal*>(data);
    if (auto self = sig->backend.lock()) sig->changed(*self, settings_theme());
  };
  GtkSettings* settings = gtk_settings_get_default();
  for (const char* property : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"})
    g_signal_connect_data(settings, property, G_CALLBACK(on_settings), new ThemeSignal{weak_from_this(), changed},
                          [](gpointer data, GClosure*) { delete static_cast<ThemeSignal*>(data); }, GConnectFlags(0));

  // The desktop portal's colour scheme, where there is a portal.
  GDBusConnection* bus = session_bus(nullptr);
  if (!bus) return;
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(params, "(&s&sv)", &ns, &key, &value);
        if (g_strcmp0(key, "color-scheme") != 0) {
          if (value) g_variant_unref(value);
          return;
        }
        auto* sig = static_cast<ThemeSignal*>(data);
        auto theme = portal_theme(value);
        if (auto self = sig->backend.lock(); self && theme) sig->changed(*self, *theme);
      },
      new ThemeSignal{weak_from_this(), changed}, [](gpointer data) { delete static_cast<ThemeSignal*>(data); });
  g_object_unref(bus);
}

}  // namespace shell
