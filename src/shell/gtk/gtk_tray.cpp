// Tray icons as StatusNotifier items (AppIndicator), and the web views'
// cookie stores.
//
// AppIndicator opens the menu on any click and reports neither clicks nor
// double clicks: on Linux the tray's click events never arrive, and the
// menu's own items do that work.
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"
#include <fcntl.h>
#include <unistd.h>

#include "shell/gtk/gtk_menu.h"
#include "platform/created_files.h"
#include "platform/folders.h"
#include "platform/owned_folder.h"
#include "platform/system.h"

namespace shell {

namespace {

struct TrayIcon {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path picture;  // the file the icon shows, when one was written
  std::shared_ptr<platform::OwnedFolder> picture_folder;  // the folder it was written in
};

std::map<std::string, TrayIcon>& trays() {
  static std::map<std::string, TrayIcon> all;  // main thread only
  return all;
}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostRegistered = "IsStatusNotifierHostRegistered";
// The longest wait for the watcher's answer.
constexpr int kWatcherTimeoutMs = 2000;

// Whether a StatusNotifier host shows the icons, kept up to date once the
// first tray icon is made (main thread only): a watcher on the session bus
// that says a host is registered with it. A watcher with no host (nothing on
// the desktop draws the icons), or one that does not answer, shows nothing.
// Without a host the icon shows only in an old-style system tray, when the
// display has one.
std::optional<bool>& watcher_present() {
  static std::optional<bool> present;
  return present;
}

// Whether the watcher's answer (a reply to a properties Get) says a host is
// registered; the reply is consumed.
bool says_host_registered(GVariant* reply) {
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool hosted = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return hosted;
}

// The back ends that made tray icons (main thread only): told when the
// icons can no longer be shown.
std::vector<std::weak_ptr<GtkBackend>>& tray_backends() {
  static std::vector<std::weak_ptr<GtkBackend>> all;
  return all;
}

// Whether the tray icons were on screen when the hosts last changed.
bool& icons_were_shown() {
  static bool shown = false;
  return shown;
}

// Run when a tray host comes or goes (main thread): once neither a
// StatusNotifier watcher nor an old-style tray is left to show the icons,
// every back end with an icon hears of it (a window hidden to the tray is
// out of reach from then on).
void tray_hosts_changed() {
  const bool shown = watcher_present().value_or(false) || GtkBackend::xembed_tray_present();
  const bool lost = icons_were_shown() && !shown;
  icons_were_shown() = shown;
  GtkBackend::follow_xembed_tray(&tray_hosts_changed);
  if (!lost || trays().empty()) return;
  std::erase_if(tray_backends(), [](const auto& weak) { return weak.expired(); });
  RunEvent e;
  e.kind = RunEvent::Kind::TrayHidden;
  for (const auto& weak : tray_backends())
    if (auto backend = weak.lock()) backend->deliver_run_event(e);
}

// Bumped whenever the watcher comes or goes: an answer asked for before
// then is stale.
unsigned& watcher_generation() {
  static unsigned generation = 0;
  return generation;
}

// Asks the watcher whether a host is registered and follows its answer.
void ask_watcher(GDBusConnection* bus) {
  g_dbus_connection_call(
      bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, kHostRegistered), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kWatcherTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const bool hosted = says_host_registered(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        if (GPOINTER_TO_UINT(data) != watcher_generation()) return;
        watcher_present() = hosted;
        tray_hosts_changed();
      },
      GUINT_TO_POINTER(watcher_generation()));
}

// Run when the shared session connection closes (main thread): the tray
// icons have no host from then on.
void session_bus_closed(GDBusConnection*, gboolean remote_peer_vanished, GError* error, gpointer) {
  logging::warn(kGtkLog,
                "the session bus {} ({}): running on without it, with no tray icon; closing the last window "
                "minimises it",
                remote_peer_vanished ? "ended" : "was closed", error ? error->message : "no reason given");
  ++watcher_generation();
  watcher_present() = false;
  tray_hosts_changed();
}

// The shared session connection made the program's: GLib would end the
// process (SIGTERM) when it closes; its close is followed instead, once per
// connection.
void follow_session_bus(GDBusConnection* bus) {
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  static const char* const kFollowed = "velmora-followed";
  if (g_object_get_data(G_OBJECT(bus), kFollowed)) return;
  g_object_set_data(G_OBJECT(bus), kFollowed, GINT_TO_POINTER(1));
  if (!g_dbus_connection_is_closed(bus)) {
    g_signal_connect(bus, "closed", G_CALLBACK(session_bus_closed), nullptr);
    return;
  }
  // Closed before anyone here saw it: said on the main thread, as a close is.
  g_main_context_invoke(
      nullptr,
      [](gpointer) {
        session_bus_closed(nullptr, TRUE, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void watch_status_notifier_host() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
        ++watcher_generation();
        ask_watcher(bus);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        ++watcher_generation();
        watcher_present() = false;
        tray_hosts_changed();
      },
      nullptr, nullptr);
  // A host that registers or leaves: the watcher says so by a signal (and
  // some by a change of the property).
  if (GDBusConnection* bus = GtkBackend::session_bus(nullptr)) {
    auto changed = [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      gpointer) { ask_watcher(bus); };
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
      g_dbus_connection_signal_subscribe(bus, kWatcher, kWatcher, signal, kWatcherPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, changed, nullptr, nullptr);
    g_dbus_connection_signal_subscribe(bus, kWatcher, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       kWatcherPath, kWatcher, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, changed,
                                       nullptr, nullptr);
    g_object_unref(bus);  // the shared connection stays: the name watch holds it
  }
}

bool status_notifier_host_present() {
  GDBusConnection* bus = GtkBackend::session_bus(nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", kWatcher, kHostRegistered),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kWatcherTimeoutMs,
                                                nullptr, nullptr);
  g_object_unref(bus);
  return says_host_registered(reply);
}

// The name of the private folder in this user's runtime folder that tray
// pictures go to unless the options name one: the runtime folder is the one
// the single-instance socket uses, refused when someone else may write it.
std::string tray_folder_name(const std::string& identifier) { return identifier + "-tray"; }

// The folder tray pictures are written to, held open until they are removed
// again: the one the options name, else the private one in the runtime
// folder, opened without following a link at its name (a link left there
// would send the pictures, and their removal at exit, somewhere else).
runtime::Result<std::shared_ptr<platform::OwnedFolder>> tray_folder(const std::string& configured,
                                                                    const std::string& identifier) {
  auto held = [](platform::OwnedFolder folder) { return std::make_shared<platform::OwnedFolder>(std::move(folder)); };
  if (!configured.empty()) {
    auto named = platform::open_base_folder(configured);
    if (!named) return runtime::Err(named.error());
    return held(std::move(*named));
  }
  auto runtime = platform::user_runtime_dir(identifier);
  if (!runtime) return runtime::Err(runtime.error());
  auto base = platform::open_base_folder(*runtime);
  if (!base) return runtime::Err(base.error());
  auto dir = platform::open_owned_folder(*base, tray_folder_name(identifier), platform::Missing::Make);
  if (!dir) return runtime::Err(dir.error());
  (void)platform::make_private_again(dir->fd());  // one an earlier version left open
  return held(std::move(*dir));
}

// Under a fresh temporary name, renamed into place: a failed write leaves
// nothing behind and the error names its cause; a link at the picture's
// name is replaced, never written through.
runtime::Result<std::filesystem::path> write_icon(const platform::OwnedFolder& dir, const std::string& name,
                                                  const std::vector<unsigned char>& bytes) {
  const std::string file = name + ".png";
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (int error = platform::replace_file_in(dir, file, data))
    return runtime::Err("cannot write the tray icon " + (dir / file).string() + ": " + platform::os_error_text(error));
  return dir / file;
}

// A decoded icon as PNG bytes; nothing when there is none.
std::vector<unsigned char> png_of(const std::optional<WindowIcon>& icon) {
  GdkPixbuf* pix = icon ? GtkBackend::pixbuf_of(*icon) : nullptr;
  if (!pix) return {};
  gchar* buffer = nullptr;
  gsize size = 0;
  std::vector<unsigned char> out;
  if (gdk_pixbuf_save_to_buffer(pix, &buffer, &size, "png", nullptr, nullptr))
    out.assign(reinterpret_cast<unsigned char*>(buffer), reinterpret_cast<unsigned char*>(buffer) + size);
  g_free(buffer);
  g_object_unref(pix);
  return out;
}

// Removes the picture `icon` shows, if it wrote one, from the folder it was
// written in (the name in that folder itself, never through a link).
void remove_picture(TrayIcon& icon) {
  if (icon.picture.empty()) return;
  if (icon.picture_folder) ::unlinkat(icon.picture_folder->fd(), icon.picture.filename().c_str(), 0);
  icon.picture.clear();
  icon.picture_folder.reset();
}

std::string safe_name(const std::string& id) {
  std::string out;
  for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.empty() ? "tray" : out;
}

}  // namespace

void GtkBackend::give_up_a_silent_session_bus(std::chrono::milliseconds limit) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return;
  // On the heap: a connection that does not end even when cancelled is left
  // to itself, and its answer then reaches a context nobody turns.
  struct Probe {
    bool done = false;
    bool timed_out = false;
    GDBusConnection* bus = nullptr;
  };
  auto* probe = new Probe;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Probe*>(data);
        p->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
        p->done = true;
      },
      probe);
  // Turns the context until the answer or `wait` has passed.
  auto turn = [&](std::chrono::milliseconds wait) {
    probe->timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
          static_cast<Probe*>(data)->timed_out = true;
          return G_SOURCE_REMOVE;
        },
        probe, nullptr);
    g_source_attach(timer, context);
    while (!probe->done && !probe->timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  };
  turn(limit);
  const bool answered = probe->done;
  if (!answered) {
    g_cancellable_cancel(cancel);
    turn(std::chrono::seconds(1));
  }
  const bool ended = probe->done;
  if (probe->bus) {
    g_dbus_connection_close_sync(probe->bus, nullptr, nullptr);
    g_object_unref(probe->bus);
  }
  g_main_context_pop_thread_default(context);
  if (ended) {
    g_object_unref(cancel);
    g_main_context_unref(context);
    delete probe;
  }
  // A bus that cannot be reached fails every caller at once: only one that
  // takes the connection and never answers is given up.
  if (answered) return;
  logging::warn(kGtkLog,
                "the session bus at {} did not answer within {} ms: running without it (no tray icon, no "
                "desktop notifications, no accessibility bus)",
                address, limit.count());
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

GDBusConnection* GtkBackend::session_bus(GError** error) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (bus) follow_session_bus(bus);
  return bus;
}

void GtkBackend::keep_running_without_session_bus() {
  // Every user of the shared connection (the tray, the indicator library,
  // notifications, the desktop portal) shares its fate: it is made ours as
  // soon as it exists, without waiting on it here.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (!bus) return;  // no session bus to lose
        follow_session_bus(bus);
        g_object_unref(bus);
      },
      nullptr);
}

runtime::Result<void> GtkBackend::set_tray(const TrayConfig& tray) {
  auto ran = run_sync([&, tray] {
    auto a = app();
    if (!a) return;
    static bool warned = false;
    if (!watcher_present()) watcher_present() = status_notifier_host_present();
    watch_status_notifier_host();
    if (!warned && !*watcher_present() && !xembed_tray_present()) {
      warned = true;
      logging::warn(kGtkLog, "no StatusNotifier host on the session bus and no system tray: the tray icon will not show");
    }
    auto& icon = trays()[tray.id];
    auto& backends = tray_backends();
    if (std::none_of(backends.begin(), backends.end(), [&](const auto& weak) { return weak.lock().get() == this; }))
      backends.push_back(weak_from_this());
    tray_hosts_changed();
    if (!icon.indicator) {
      icon.indicator = app_indicator_new(safe_name(a->config().identifier + "-" + tray.id).c_str(), "",
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    // Without a picture of its own the tray shows the application's icon.
    std::vector<unsigned char> picture = tray.icon.empty() ? png_of(a->window_icon()) : tray.icon;
    if (!picture.empty()) {
      auto dir = tray_folder(options_.tray_folder, a->config().identifier);
      auto written = dir ? write_icon(**dir, safe_name(tray.id), picture)
                         : runtime::Result<std::filesystem::path>(runtime::Err(dir.error()));
      if (written) {
        if (icon.picture_folder && icon.picture != *written) remove_picture(icon);
        icon.picture = *written;
        icon.picture_folder = *dir;
        // The picture goes by its full path, which StatusNotifier hosts and
        // the old-style tray both read. No icon theme folder is set: with one,
        // the indicator's old-style tray reads past the end of GTK's icon
        // search path whenever the desktop's theme changes.
        app_indicator_set_icon_full(icon.indicator, written->c_str(), tray.tooltip.c_str());
      } else {
        // The icon goes on without its picture: the menu is what matters.
        logging::warn(kGtkLog, "tray `{}`: {}", tray.id, written.error());
      }
    }
    // StatusNotifier items carry no tooltip text of their own: the title is
    // what the desktop shows for the icon, so an icon without a title shows
    // its tooltip there (the brand's title).
    const std::string& title = !tray.title.empty()    ? tray.title
                               : !tray.tooltip.empty() ? tray.tooltip
                                                       : a->config().product_name;
    app_indicator_set_title(icon.indicator, title.c_str());
    std::vector<MenuItem> items = tray.menu ? tray.menu->items : std::vector<MenuItem>{};
    GtkWidget* menu = build_gtk_menu(items, nullptr, [weak = weak_from_this(), id = tray.id](const MenuItem& item) {
      if (auto self = weak.lock())
        if (auto app = self->app()) app->deliver_menu_click(item.id, id);
    });
    gtk_widget_show_all(menu);
    // Our own reference: the indicator drops its one on the old menu when it
    // gets the new one, and the old menu is destroyed here, not freed there.
    g_object_ref_sink(menu);
    app_indicator_set_menu(icon.indicator, GTK_MENU(menu));
    if (icon.menu) {
      gtk_widget_destroy(icon.menu);
      g_object_unref(icon.menu);
    }
    icon.menu = menu;
    app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
  return ran;
}

bool GtkBackend::tray_shown(const std::string& tray_id) const {
  bool shown = false;
  (void)run_sync([&] {
    // Making the tray learned whether a watcher is there; the bus watch
    // keeps that up to date.
    if (!trays().contains(tray_id)) return;
    shown = watcher_present().value_or(false) || xembed_tray_present();
    if (shown) {
      // An old-style tray that came after the icon is followed from now on.
      icons_were_shown() = true;
      follow_xembed_tray(&tray_hosts_changed);
    }
  });
  return shown;
}

void GtkBackend::remove_tray(const std::string& tray_id) {
  (void)run_sync([&] {
    auto it = trays().find(tray_id);
    if (it == trays().end()) return;
    app_indicator_set_status(it->second.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(it->second.indicator);
    if (it->second.menu) {
      gtk_widget_destroy(it->second.menu);
      g_object_unref(it->second.menu);
    }
    remove_picture(it->second);
    trays().erase(it);
  });
}

void GtkBackend::remove_tray_pictures() {
  for (auto& [id, icon] : trays()) remove_picture(icon);
  // The private folder goes too once it is empty; a folder the options name
  // is left as it is.
  if (auto a = app(); a && options_.tray_folder.empty()) {
    const std::string& identifier = a->config().identifier;
    const auto runtime = platform::user_runtime_dir(identifier);
    if (!runtime) return;
    // Only an empty folder goes, and only the folder itself: a link at its
    // name fails to be removed as a folder and stays.
    if (auto base = platform::open_base_folder(*runtime))
      ::unlinkat(base->fd(), tray_folder_name(identifier).c_str(), AT_REMOVEDIR);
    // Without a runtime folder of the session's, the pictures went to one of
    // ours in the temporary folder: it goes too when nothing else is left in
    // it (the single-instance socket shares it while the program runs).
    if (runtime->filename().string().starts_with(identifier + "-" + std::to_string(::geteuid())))
      ::rmdir(runtime->c_str());
  }
}

// ---- cookies ----

namespace {

WebviewCookie cookie_record(SoupCookie* c) {
  WebviewCookie out;
  out.name = soup_cookie_get_name(c);
  out.value = soup_cookie_get_value(c);
  if (const char* d = soup_cookie_get_domain(c)) out.domain = d;
  if (const char* p = soup_cookie_get_path(c)) out.path = p;
  out.secure = soup_cookie_get_secure(c);
  out.http_only = soup_cookie_get_http_only(c);
  if (GDateTime* at = soup_cookie_get_expires(c))
    out.expiry = CookieExpiry::at(g_date_time_to_unix(at));
  else
    out.expiry = CookieExpiry::session();
  return out;
}

struct CookieRead {
  std::promise<runtime::Result<std::vector<WebviewCookie>>> done;
  bool all = true;
};

void cookies_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<CookieRead*>(data);
  GError* error = nullptr;
  GList* list = read->all ? webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)
                          : webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    read->done.set_value(runtime::Err(std::string("cannot read the cookie store: ") + error->message));
    g_error_free(error);
  } else {
    std::vector<WebviewCookie> out;
    for (GList* it = list; it; it = it->next) {
      out.push_back(cookie_record(static_cast<SoupCookie*>(it->data)));
      soup_cookie_free(static_cast<SoupCookie*>(it->data));
    }
    g_list_free(list);
    read->done.set_value(std::move(out));
  }
  delete read;
}

}  // namespace

runtime::Result<std::vector<WebviewCookie>> GtkBackend::window_cookies(const std::string& label,
                                                                       const std::optional<std::string>& url) const {
  auto* self = const_cast<GtkBackend*>(this);
  std::future<runtime::Result<std::vector<WebviewCookie>>> future;
  bool found = false;
  auto ran = run_sync([&] {
    GtkWin* w = self->find(label);
    if (!w) return;
    found = true;
    WebKitWebContext* context = webkit_web_view_get_context(w->view);
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
    auto* read = new CookieRead;
    read->all = !url;
    future = read->done.get_future();
    if (url)
      webkit_cookie_manager_get_cookies(cookies, url->c_str(), nullptr, cookies_read, read);
    else
      webkit_cookie_manager_get_all_cookies(cookies, nullptr, cookies_read, read);
  });
  if (!ran) return tl::unexpected(ran.error());
  if (!found) return window_not_found(label);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.main_thread_timeout_ms);
  if (is_main_thread()) {
    // The answer comes through this loop: turn it until then.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, TRUE);
  } else {
    future.wait_until(deadline);
  }
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return runtime::Err("the cookie store did not answer in time");
  return future.get();
}

}  // namespace shell
