// The GTK back end: the main loop and posting to it, the queue that runs pages'
// calls, the web contexts, events into pages, the menu bar and the desktop
// services. Windows and their web views are in gtk_windows.cpp.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>

#include "platform/created_files.h"
#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/gtk_menu.h"

namespace shell {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a byte of a UTF-8 sequence can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- channel queue ----

ChannelQueue::ChannelQueue() {
  // One worker takes the jobs from the front, so they run one at a time in the order they were
  // pushed. A job must not let an exception out: leaving a std::thread's function that way ends
  // the process.
  thread_ = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        // The lock covers only the taking of a job. It is released before the job runs, so a job
        // may itself push, and other threads can push while a slow job is working.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // An empty queue after the wait means stopping was asked for. When stopping is set but
        // jobs remain, the loop goes on, so everything already queued runs before the thread ends.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  });
}

// Blocks until the worker has finished the jobs still queued, so it must not run on the worker
// itself, nor while holding something one of those jobs waits for.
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
  // Joins the worker first: its last jobs may still use this object, so the members below are
  // released only once no job can run.
  channel_.reset();
  // Calls that never got an answer still hold a reference on their WebKit reply and context; both
  // are given back here without replying.
  for (auto& [id, pending] : pending_) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  pending_.clear();
  if (loop_) g_main_loop_unref(loop_);
}

// Only a weak pointer is kept, so the back end never keeps the application alive; every use goes
// through app(), which may come back empty.
void GtkBackend::attach(std::weak_ptr<AppCore> app) { app_ = std::move(app); }

std::optional<App> GtkBackend::app() const {
  auto core = app_.lock();
  if (!core) return std::nullopt;
  return App(core);
}

// Looks the state up until it is found, then keeps the shared pointer. A null result is not
// remembered, so a call made before the state exists does no harm to later ones.
std::shared_ptr<PageListeners> GtkBackend::listeners() const {
  if (!listeners_) {
    if (auto a = app()) listeners_ = a->try_state<PageListeners>();
  }
  return listeners_;
}

// The first caller wins and later calls change nothing, so open, start, run_loop and iterate can
// each call it. It has to run before other threads ask is_main_thread, as these members have no
// lock.
void GtkBackend::claim_main_thread() {
  if (main_claimed_) return;
  main_claimed_ = true;
  main_thread_ = std::this_thread::get_id();
}

// Before a thread has been claimed this is false for every thread, so run_sync would queue its
// work and wait instead of running it in place.
bool GtkBackend::is_main_thread() const { return main_claimed_ && main_thread_ == std::this_thread::get_id(); }

void GtkBackend::post_to_main(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    // Only the push that finds no drain scheduled sets both flags and adds a source. With three
    // quick pushes the first adds one, the other two just queue, and a single drain runs all
    // three.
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
  // Idle sources start at a lower priority, behind redrawing; the default priority puts posted
  // jobs level with ordinary events so that a busy window does not hold them up.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<GtkBackend>*>(data)->lock()) self->drain();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkBackend>*>(data); });
  // The null context is GLib's default one. It takes its own reference to the source, so ours is
  // dropped next; the destroy callback frees the weak pointer whether or not the source ever ran.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Also called directly by run_loop after the main loop has ended. It keeps going until the queue
// is empty, so jobs posted by a running job are run in the same pass.
void GtkBackend::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        // Cleared under the same lock that found the queue empty. A push therefore either lands
        // before this check and is taken here, or comes after it and schedules a new source; none
        // is left waiting without one.
        drain_scheduled_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, since a job may call post_to_main, which takes the same mutex.
    job();
  }
}

// Runs in place on the main thread, because queueing and waiting there would block the very loop
// that has to run the job. From another thread it queues the job and waits up to the configured
// limit.
runtime::Result<void> GtkBackend::run_sync(const std::function<void()>& fn) const {
  if (is_main_thread()) {
    fn();
    return {};
  }
  // Shared between the caller and the job, so the promise outlives whichever of the two finishes
  // first.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  const_cast<GtkBackend*>(this)->post_to_main([fn, done] {
    fn();
    done->set_value();
  });
  auto a = app();
  // The application's configured limit applies while the application exists; the option given to
  // the back end is the fallback.
  auto limit = a ? a->config().main_thread_timeout : std::chrono::milliseconds(options_.main_thread_timeout_ms);
  if (future.wait_for(limit) != std::future_status::ready)
    return runtime::Err(a ? a->main_thread_timeout_error() : std::string("the main thread did not answer in time"));
  return {};
}

void GtkBackend::request_exit(int code) {
  {
    std::lock_guard lock(state_mutex_);
    // The first exit code stays. After request_exit(0), a later request_exit(3) changes nothing
    // and posts no second quit.
    if (exit_code_) return;
    exit_code_ = code;
  }
  // The quit is posted and not made here, as this may be any thread and the loop may not be
  // turning yet: g_main_loop_quit on a loop that has not started is lost, while a queued job is
  // run once it turns.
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
  // An exit asked for during set-up skips the loop altogether, but the queued jobs and the Exit
  // event below still get their turn.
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
  // The event is filled under the lock and sent after it is released, because the callback may
  // call exit_code or request_exit, which take the same mutex. Without an exit code nothing is
  // sent, which lets iterate call this after each pass.
  RunEvent e;
  e.kind = RunEvent::Kind::Exit;
  {
    std::lock_guard lock(state_mutex_);
    if (!exit_code_ || exit_delivered_) return;
    exit_delivered_ = true;
    e.exit_code = *exit_code_;
  }
  finish_exit(e);
}

void GtkBackend::finish_exit(const RunEvent& e) {
  // Where every window was, as the run ends.
  for (const auto& w : windows_)
    if (!w->destroying) record_window_state(*w);
  // Window states are saved and tray pictures removed before the Exit event, so the callback finds
  // that work done even if it ends the process.
  save_window_states();
  remove_tray_pictures();
  // Guards the event alone: a second call repeats the saving and the removal, but listeners still
  // hear Exit once.
  if (exit_event_sent_) return;
  exit_event_sent_ = true;
  deliver_run_event(e);
}

// Stands in for run_loop when the caller turns the loop itself. With may_block false it returns at
// once if nothing is ready; an exit requested during the pass is delivered before it returns.
bool GtkBackend::iterate(bool may_block) {
  claim_main_thread();
  bool did = g_main_context_iteration(nullptr, may_block);
  deliver_exit_once();
  return did;
}

// Once the application is gone, the event is dropped silently.
void GtkBackend::deliver_run_event(RunEvent e) {
  if (auto a = app()) a->deliver_run_event(e);
}

// ---- web contexts ----

namespace {

// WebKit makes its folders with the umask's modes (0777 under umask 000):
// they are made private first, so what it makes below stays the user's.
void make_web_data_folders(const std::filesystem::path& base, const std::filesystem::path& cache) {
  (void)platform::make_folders(base);
  (void)platform::make_folders(cache);
}

}  // namespace

// Built on first use and then shared by later callers, who must not unref the pointer they get.
WebKitWebContext* GtkBackend::app_context() {
  if (app_context_) return app_context_;
  auto base = paths_.app_data / "webview";
  auto cache = paths_.app_cache / "webview";
  make_web_data_folders(base, cache);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  hand_the_system_proxy_to(data);
  // The context holds its own reference to the data manager, so the local one is released right
  // after.
  app_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app_context_);
  // Marked secure, the page scheme is not treated as mixed content and its pages count as a secure
  // context; marked CORS-enabled, it can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, options_.page_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.page_scheme.c_str());
  register_schemes(app_context_);
  return app_context_;
}

// Built like app_context but on separate folders and without register_schemes or the security
// registrations. Adding either here would open the application's schemes to outside pages.
WebKitWebContext* GtkBackend::third_party_context() {
  if (third_party_context_) return third_party_context_;
  // Sign-in pages keep their cookies apart from the application's pages and
  // reach none of the application's schemes.
  auto base = paths_.app_data / "webview-login";
  auto cache = paths_.app_cache / "webview-login";
  make_web_data_folders(base, cache);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  hand_the_system_proxy_to(data);
  third_party_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return third_party_context_;
}

std::string origin_of(const std::string& uri) {
  auto sep = uri.find("://");
  if (sep == std::string::npos) return {};
  auto end = uri.find_first_of("/?#", sep + 3);
  return lower(uri.substr(0, end));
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

// ---- events into pages ----

runtime::Result<void> GtkBackend::deliver_event(const Event& event) {
  // An unknown label fails here, on the caller's thread. Success means only that the event was
  // queued; a window destroyed before the job runs simply does not get it.
  if (event.target != kAllWindows) {
    auto labels = window_labels();
    if (std::find(labels.begin(), labels.end(), event.target) == labels.end()) return window_not_found(event.target);
  }
  post_to_main([weak = weak_from_this(), event] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& w : self->windows_) {
      // Events go to trusted windows only, even when another window is named as the target.
      if (w->destroying || !w->trusted) continue;
      if (event.target == kAllWindows || event.target == w->label) self->dispatch_to_page(*w, event);
    }
  });
  return {};
}

// ---- menus ----

runtime::Result<void> GtkBackend::set_menu(const Menu& menu) {
  // The menu is copied into the job and then into menu_, which build_menubar reads whenever it
  // builds a bar. Each live window's bar is rebuilt.
  return run_sync([&, menu] {
    menu_ = menu;
    for (auto& w : windows_)
      if (!w->destroying) build_menubar(*w);
  });
}

// Must agree with the click handler in build_menubar, which does this work: an item named here but
// not handled there would be reported as carried out when nothing happened.
bool GtkBackend::carries_out_menu_item(const std::string& item_id) const {
  return item_id == "toggle_fullscreen" || (item_id == "toggle_devtools" && options_.developer_extras);
}

void GtkBackend::build_menubar(GtkWin& w) {
  if (w.menubar) {
    gtk_widget_destroy(w.menubar);
    // Cleared because the next check may return without building a new bar, and the pointer would
    // otherwise name a destroyed widget.
    w.menubar = nullptr;
  }
  if (!menu_ || !w.trusted || !wants_menu_bar(w.label)) return;
  w.menubar = build_gtk_menu_bar(*menu_, w.accels, [weak = weak_from_this(), view = w.view](const MenuItem& item) {
    // The bar can outlive neither guarantee the handler needs, so it looks up both the back end
    // and the window on each click instead of holding them.
    auto self = weak.lock();
    if (!self) return;
    GtkWin* win = self->find_view(view);
    // Zoom goes through the shell's own maximising, which also serves a
    // display with no window manager.
    if (item.id == "predefined:maximize") {
      if (win) win->maximized ? self->unmaximize(*win) : self->maximize(*win);
      return;
    }
    // Items handled here end the click: like the maximize item above, they do not reach the menu
    // listener.
    if (run_predefined_item(item.id, win ? win->window : nullptr, view)) return;
    // Full screen and the web inspector are the window's own business here;
    // the click still reaches the menu listener, which logs it.
    if (win && item.id == "toggle_fullscreen") {
      win->fullscreen ? gtk_window_unfullscreen(GTK_WINDOW(win->window)) : gtk_window_fullscreen(GTK_WINDOW(win->window));
    } else if (win && item.id == "toggle_devtools" && self->carries_out_menu_item(item.id)) {
      // A second choice closes what the first opened.
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
      // WebKit reports a web view for the inspector only while it is open, which serves as the
      // open or closed test.
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
    }
    if (auto a = self->app()) a->deliver_menu_click(item.id);
  });
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menubar);
}

// ---- desktop services ----

DialogResult GtkBackend::show_dialog(const DialogRequest& request) {
  // Stays as default-built when the user cancels or closes the dialog, or when run_sync fails;
  // only an accepted dialog replaces it.
  DialogResult answer;
  auto ran = run_sync([&] {
    GtkWindow* parent = nullptr;
    if (auto* w = find(request.parent_window)) parent = GTK_WINDOW(w->window);
    if (request.kind == DialogRequest::Kind::Message || request.kind == DialogRequest::Kind::Confirm) {
      bool confirm = request.kind == DialogRequest::Kind::Confirm;
      // The text goes through "%s" because the function takes a printf format; a message such as
      // "100% done" would otherwise be read as one.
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
    // Several files can be chosen only when opening; a save always names one target.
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
      // Extensions come without the dot: "png" becomes the pattern "*.png". The chooser takes
      // ownership of the filter, so it is not released here.
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, f);
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      // The caller owns both the list and its strings: each name is freed once copied, then the
      // list itself.
      GSList* files = gtk_file_chooser_get_filenames(fc);
      for (GSList* it = files; it; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      answer = DialogResult::ok(std::move(paths));
    }
    // The native chooser is a plain GObject and not a widget, so it is released with an unref
    // where the message dialog is destroyed.
    g_object_unref(chooser);
  });
  if (!ran) logging::warn(kGtkLog, "dialog: {}", ran.error());
  return answer;
}

runtime::Result<void> GtkBackend::open(const std::string& what, bool reveal) {
  std::string target = what;
  if (reveal) {
    auto slash = target.rfind('/');
    // Revealing opens the containing folder: "/home/a/b.txt" becomes "/home/a", and "/b.txt",
    // whose only slash is at 0, becomes "/" and not an empty string.
    target = slash == std::string::npos || slash == 0 ? std::string("/") : target.substr(0, slash);
  }
  // URLs and paths go to the desktop's opener, never through a shell.
  GError* error = nullptr;
  bool ok;
  GAppLaunchContext* context = g_app_launch_context_new();
  leave_out_the_dummy_resolver(context);
  if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) {
    ok = g_app_info_launch_default_for_uri(target.c_str(), context, &error);
  } else {
    GFile* file = g_file_new_for_path(target.c_str());
    char* uri = g_file_get_uri(file);
    ok = g_app_info_launch_default_for_uri(uri, context, &error);
    g_free(uri);
    g_object_unref(file);
  }
  g_object_unref(context);
  if (ok) return {};
  std::string why = error ? error->message : "no application answered";
  if (error) g_error_free(error);
  return runtime::Err("cannot open " + what + ": " + why);
}

runtime::Result<void> GtkBackend::write_clipboard(const std::string& text) {
  return run_sync([&] {
    // GTK makes its own copy of the text, so the caller's string need not outlive the call.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  });
}

runtime::Result<std::string> GtkBackend::read_clipboard() {
  std::string text;
  auto ran = run_sync([&] {
    // GTK turns the main loop while it waits for the owner of the clipboard, so other events and
    // posted work can run before this returns. A clipboard without text gives null and so an empty
    // string, not an error.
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
  GDBusConnection* bus = session_bus(&error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return runtime::Err("notification not shown: " + why);
  }
  // Blocks the calling thread for up to 5000 ms. The 0 means a new notification that replaces
  // none, the two null pointers are an empty action list and empty hints, and -1 leaves the
  // display time to the notification service.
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
  // Jobs still queued are dropped, not run. Since the lock is declared after this list, it is
  // released first, and the jobs are destroyed outside the mutex in case their destructors post
  // again.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(backend_->queue_mutex_);
  dropped.swap(backend_->queue_);
}

std::unique_ptr<GtkApp> GtkApp::open(AppConfig config, std::optional<Paths> paths, GtkOptions options) {
  static std::once_flag once;
  static bool have_display = false;
  // GTK is set up once per process and the outcome is remembered: after a first failure, later
  // calls also answer nothing. The allowed back ends must be set before gtk_init_check, which
  // opens the display.
  std::call_once(once, [] {
    // X11 first (XWayland on a Wayland session): windows are placed, kept
    // above and kept off the taskbar only there.
    gdk_set_allowed_backends("x11,*");
    GtkBackend::give_up_a_silent_session_bus(std::chrono::seconds(5));
    have_display = gtk_init_check(nullptr, nullptr);
    if (have_display) {
      GtkBackend::keep_running_without_session_bus();
      GtkBackend::settle_the_system_proxy();
    }
  });
  if (!have_display) return nullptr;
  // The paths are copied here and moved only at their second use, in App::create.
  auto backend = std::make_shared<GtkBackend>(std::move(options), paths ? *paths : Paths::from_environment(config.identifier));
  // Claimed before App::create, so that code running during creation already gets a true answer
  // from is_main_thread on this thread.
  backend->claim_main_thread();
  backend->meet_display_end();
  App app = App::create(config, paths ? std::move(*paths) : Paths::from_environment(config.identifier), backend);
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<GtkApp>(new GtkApp(backend, app));
}

runtime::Result<void> GtkApp::start(RunEventCallback callback) {
  backend_->claim_main_thread();
  return start_app(app_, std::move(callback));
}

// A failed start returns 1 without turning the loop, so no Exit event is sent on that road.
// Otherwise the result is the code given to the first exit request.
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
