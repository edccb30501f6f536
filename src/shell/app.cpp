/*
 * Keeps an application's shared state in one `AppCore` and routes events, menu clicks, scheme
 * requests, commands and window events between the back end and the registered handlers. `App` is
 * a handle on that core, so what one handle registers, another on the same core sees. Delivery
 * follows one pattern: copy the handlers under the core's mutex, release it, then call them,
 * because the mutex is not recursive and a handler may call back into `App`. `App::create` builds
 * the core and attaches the back end; `start_app` then runs the plug-in setups and the setup hook
 * and sends Ready. Windows and monitors are not cached here but asked of the back end, while menu,
 * trays and icon are remembered here.
 */
#include "shell/app.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "shell/backend.h"

namespace shell {

// The state behind the `App` handles. `config`, `paths` and `backend` are set by the constructor
// and not changed here afterwards, so they are read without the mutex.
struct AppCore {
  AppConfig config;
  PathResolver paths;
  std::shared_ptr<Backend> backend;

  std::mutex mutex;  // guards everything below
  // One entry per C++ type. The `shared_ptr<void>` keeps the deleter of the object it was made
  // from, so the state is destroyed properly although its type is erased.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  // Ordered by id, and ids only grow, so listeners are called in the order they were added.
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners;
  ListenerId next_listener = 1;
  std::optional<Menu> menu;
  std::map<std::string, TrayConfig> trays;
  MenuEventHandler menu_handler;
  std::map<std::string, SchemeHandler> schemes;
  std::vector<Plugin> plugins;
  // Set at the beginning of `start_app`, before the plug-in setups; `ready` follows after them.
  // Between the two the application is starting.
  bool started = false;
  bool ready = false;  // the setup step has run and Ready has gone out
  PermissionCheck permission_check;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  RunEventCallback run_callback;
  SecondInstanceHandler second_instance;
  std::map<std::string, std::shared_ptr<KeyValueStore>> stores;
  // Window listeners, each with the number of the window of its label that
  // it belongs to: the n-th window created under a label is number n, and
  // Destroyed events arrive in creation order, so `destroyed[label]` + 1 is
  // the window that events of that label are about.
  struct WindowHandler {
    std::uint64_t window_number = 0;
    std::function<void(const WindowEvent&)> handler;
  };
  // A multimap, since one label can have several handlers; those of equal key keep their insertion
  // order and so run in the order they were added.
  std::multimap<std::string, WindowHandler> window_handlers;
  // How many windows each label has had so far; with `destroyed` it gives the window numbers. A
  // label's pair of counts is dropped when its last window goes and no handler waits, and
  // numbering then restarts at 1.
  std::map<std::string, std::uint64_t> created;
  std::map<std::string, std::uint64_t> destroyed;
  std::optional<WindowIcon> window_icon;
  std::vector<std::string> registrations;

  // `config` in the last initializer is the member, not the moved-from `c`. This works because
  // `config` is declared before `window_icon`, and members are initialized in declaration order.
  AppCore(AppConfig c, Paths p, std::shared_ptr<Backend> b)
      : config(std::move(c)), paths(std::move(p)), backend(std::move(b)), window_icon(config.default_window_icon) {}
};

namespace {

// Falls back to the raw name when it cannot be demangled. The demangler allocates its result with
// malloc, hence `free`, which also accepts the null of a failure.
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && readable ? readable : name;
  std::free(readable);
  return out;
}

// For mistakes in the calling code, such as registering the same thing twice, which no caller
// could sensibly handle. Flushes first, because `abort` need not flush open streams.
[[noreturn]] void programming_error(const std::string& message) {
  std::fprintf(stderr, "[shell] %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// "scheme" of "scheme:rest" when it is a valid URL scheme, else empty.
std::string url_scheme(const std::string& text) {
  // Only the first colon counts: "MyApp:open?x=1:2" gives "myapp", while ":open", "1app:open" and
  // text without a colon give an empty string.
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    // The character functions are undefined for negative values, which a plain `char` can hold for
    // bytes outside ASCII.
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  std::string scheme = text.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

App App::create(AppConfig config, Paths paths, std::shared_ptr<Backend> backend) {
  // `backend` is copied, not moved, because the next line still uses it. Attaching comes last,
  // when the core is complete.
  auto core = std::make_shared<AppCore>(std::move(config), std::move(paths), backend);
  backend->attach(core);
  return App(core);
}

const AppConfig& App::config() const { return core_->config; }
Backend& App::backend() const { return *core_->backend; }
const PathResolver& App::path() const { return core_->paths; }

// ---- managed state ----

void App::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(core_->mutex);
  // `emplace` leaves an existing entry alone and reports false, so a second state of the same type
  // ends the program instead of replacing the one that callers may already hold.
  if (!core_->states.emplace(type, std::move(state)).second)
    programming_error("state of type " + demangle(type.name()) + " is already managed");
  core_->registrations.push_back("state " + demangle(type.name()));
}

std::vector<std::string> App::registrations() const {
  std::lock_guard lock(core_->mutex);
  return core_->registrations;
}

// Returns a share in the state, so the object stays alive for the caller after the lock is
// released. A missing type ends the program when `required`, else gives null.
std::shared_ptr<void> App::state_any(std::type_index type, bool required) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->states.find(type);
  if (it != core_->states.end()) return it->second;
  if (required) programming_error("state of type " + demangle(type.name()) + " is not managed");
  return nullptr;
}

// ---- windows ----

runtime::Result<Window> App::create_window(const std::string& label, const WindowConfig& config) const {
  if (auto ok = check_window_label(label); !ok) return runtime::Err(ok.error());
  if (auto ok = check_window_size(config.width, config.height); !ok) return runtime::Err(ok.error());
  if (auto ok = check_window_size(config.min_width, config.min_height); !ok) return runtime::Err(ok.error());
  if (config.x || config.y) {
    // A position with one coordinate is checked with 0 for the other: x = 100 alone is checked as
    // (100, 0). With neither set there is nothing to check.
    if (auto ok = check_window_position(config.x.value_or(0), config.y.value_or(0)); !ok)
      return runtime::Err(ok.error());
  }
  if (config.icon) {
    if (auto ok = check_window_icon(*config.icon); !ok) return runtime::Err(ok.error());
  }
  // Points at the caller's configuration unless an icon must be filled in, so the copy is made
  // only when needed. `with_icon` is declared out here because `chosen` may point at it until the
  // back end call.
  const WindowConfig* chosen = &config;
  WindowConfig with_icon;
  if (!config.icon) {
    std::lock_guard lock(core_->mutex);
    if (core_->window_icon) {
      with_icon = config;
      with_icon.icon = core_->window_icon;
      chosen = &with_icon;
    }
  }
  auto made = core_->backend->create_window(label, *chosen);
  if (!made) return runtime::Err(made.error());
  std::lock_guard lock(core_->mutex);
  auto& created = core_->created[label];
  // The number of the new window. The larger count is taken so that a number already used up by a
  // destroyed window is not given out again: created 1 and destroyed 1 make this window number 2.
  created = std::max(created, core_->destroyed[label]) + 1;
  return Window(*this, label);
}

// Looks, creates, then looks again. The flag in the answer is true only when this call made the
// window; `config` is not applied to one that was already there.
runtime::Result<App::FoundOrCreated> App::find_or_create_window(const std::string& label,
                                                                const WindowConfig& config) const {
  if (auto existing = window(label)) return FoundOrCreated{*existing, false};
  // No lock across the build: the back end takes a label once (it checks and
  // creates in one step), and a build can wait for the main thread, which may
  // itself be here. A caller that lost the race finds the winner's window.
  auto made = create_window(label, config);
  if (made) return FoundOrCreated{*made, true};
  if (auto existing = window(label)) return FoundOrCreated{*existing, false};
  // No window under the label even now, so the failure was not a lost race and the creation error
  // is the one to report.
  return runtime::Err(made.error());
}

std::optional<Window> App::window(const std::string& label) const {
  // Asks the back end each time, so a label whose window has gone is not found. The returned
  // `Window` holds the label, not a claim that the window stays open.
  for (const auto& existing : core_->backend->window_labels())
    if (existing == label) return Window(*this, label);
  return std::nullopt;
}

std::vector<std::string> App::window_labels() const { return core_->backend->window_labels(); }

runtime::Result<std::vector<Monitor>> App::available_monitors() const {
  return core_->backend->available_monitors();
}
runtime::Result<std::optional<Monitor>> App::primary_monitor() const { return core_->backend->primary_monitor(); }
std::optional<std::string> App::frontmost_app_name() const { return core_->backend->frontmost_app_name(); }

std::optional<WindowIcon> App::default_window_icon() const { return core_->config.default_window_icon; }

std::optional<WindowIcon> App::window_icon() const {
  std::lock_guard lock(core_->mutex);
  return core_->window_icon;
}

// Without an icon the configured default comes back. Windows already open are not touched here:
// `create_window` reads the stored icon for new windows that bring none of their own.
runtime::Result<void> App::set_window_icon(std::optional<WindowIcon> icon) const {
  if (icon) {
    if (auto ok = check_window_icon(*icon); !ok) return ok;
  } else {
    icon = core_->config.default_window_icon;
  }
  std::lock_guard lock(core_->mutex);
  core_->window_icon = std::move(icon);
  return {};
}

// ---- events ----

namespace {
void notify_listeners(AppCore& core, const Event& event) {
  // Copies, so that a listener can call `listen`, `unlisten` or `emit` without locking the mutex
  // twice. A listener removed after the copy was taken still gets this event.
  std::vector<EventListener> matching;
  {
    std::lock_guard lock(core.mutex);
    for (const auto& [id, entry] : core.listeners)
      if (entry.first == event.name) matching.push_back(entry.second);
  }
  for (const auto& listener : matching) listener(event);
}
}  // namespace

// The windows come first: when the back end reports a failure, the listeners in `core.listeners`
// are not called and the caller gets that error.
runtime::Result<void> App::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  Event e{event, kAllWindows, payload};
  auto delivered = core_->backend->deliver_event(e);
  if (!delivered) return delivered;
  notify_listeners(*core_, e);
  return {};
}

runtime::Result<void> App::emit_to(const std::string& label, const std::string& event,
                                   const nlohmann::ordered_json& payload) const {
  if (!window(label)) return runtime::Err("window `" + label + "` not found");
  // The label steers the back end's delivery. Listeners on this side are matched by event name
  // alone, so they hear the event whichever window it is for and can read the target from it.
  Event e{event, label, payload};
  auto delivered = core_->backend->deliver_event(e);
  if (!delivered) return delivered;
  notify_listeners(*core_, e);
  return {};
}

// Skips the back end, so only listeners added through `listen` get the event. There is nothing
// that can fail and hence no result.
void App::emit_app_event(const std::string& event, const nlohmann::ordered_json& payload) const {
  notify_listeners(*core_, Event{event, kAllWindows, payload});
}

ListenerId App::listen(const std::string& event, EventListener listener) const {
  std::lock_guard lock(core_->mutex);
  // Ids are not reused, so a late `unlisten` with an old id cannot remove somebody else's
  // listener; an unknown id is ignored.
  auto id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(event, std::move(listener)));
  return id;
}

void App::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex);
  core_->listeners.erase(id);
}

bool App::is_ready() const {
  std::lock_guard lock(core_->mutex);
  return core_->ready;
}

bool App::has_listener(const std::string& event) const {
  std::lock_guard lock(core_->mutex);
  for (const auto& [id, entry] : core_->listeners)
    if (entry.first == event) return true;
  return false;
}

// ---- menu and tray ----

runtime::Result<void> App::set_menu(Menu menu) const {
  // The back end gets a copy first, and the menu is stored only when it accepts, so after a
  // refusal `menu()` still answers with the previous one.
  auto set = core_->backend->set_menu(menu);
  if (!set) return set;
  std::lock_guard lock(core_->mutex);
  core_->menu = std::move(menu);
  return {};
}

std::optional<Menu> App::menu() const {
  std::lock_guard lock(core_->mutex);
  return core_->menu;
}

void App::on_menu_event(MenuEventHandler handler) const {
  std::lock_guard lock(core_->mutex);
  core_->menu_handler = std::move(handler);
}

runtime::Result<void> App::create_tray(TrayConfig config) const {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->trays.count(config.id)) return runtime::Err("tray `" + config.id + "` already exists");
  }
  auto set = core_->backend->set_tray(config);
  if (!set) return set;
  std::lock_guard lock(core_->mutex);
  // The id is copied into the key before the configuration is moved from, because a pair
  // initializes `first` before `second`.
  core_->trays.emplace(config.id, std::move(config));
  return {};
}

// The back end takes a tray as a whole, so the stored configuration is copied, given the new menu
// and sent again. Its handlers and other settings carry over, and a refusal leaves the stored one
// as it was.
runtime::Result<void> App::set_tray_menu(const std::string& tray_id, Menu menu) const {
  TrayConfig updated;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->trays.find(tray_id);
    if (it == core_->trays.end()) return runtime::Err("tray `" + tray_id + "` not found");
    updated = it->second;
  }
  updated.menu = std::move(menu);
  auto set = core_->backend->set_tray(updated);
  if (!set) return set;
  std::lock_guard lock(core_->mutex);
  core_->trays[tray_id] = std::move(updated);
  return {};
}

std::optional<TrayConfig> App::tray(const std::string& tray_id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->trays.find(tray_id);
  if (it == core_->trays.end()) return std::nullopt;
  return it->second;
}

bool App::remove_tray(const std::string& tray_id) const {
  {
    std::lock_guard lock(core_->mutex);
    // Erasing decides who goes on: of two calls for the same tray, one gets past this line and
    // asks the back end to remove it.
    if (core_->trays.erase(tray_id) == 0) return false;
  }
  core_->backend->remove_tray(tray_id);
  return true;
}

// True as soon as one known tray is shown, false with no trays. The ids are collected first so
// that the back end is asked without the lock.
bool App::tray_shown() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& [id, tray] : core_->trays) ids.push_back(id);
  }
  for (const auto& id : ids)
    if (core_->backend->tray_shown(id)) return true;
  return false;
}

// A click in a tray menu goes to that tray's own handler if it has one. Otherwise, and for an
// empty or unknown `tray_id`, the application's menu handler gets it. One click reaches at most
// one handler.
void App::deliver_menu_click(const std::string& item_id, const std::string& tray_id) const {
  MenuEventHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    if (!tray_id.empty()) {
      auto it = core_->trays.find(tray_id);
      if (it != core_->trays.end() && it->second.on_menu_event) handler = it->second.on_menu_event;
    }
    if (!handler) handler = core_->menu_handler;
  }
  if (handler) handler(*this, item_id);
}

bool App::carries_out_menu_item(const std::string& item_id) const {
  return core_->backend->carries_out_menu_item(item_id);
}

// Unlike menu clicks, tray events have no application-wide fallback: an unknown tray or one
// without a handler drops the event.
void App::deliver_tray_event(const TrayEvent& event) const {
  TrayEventHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->trays.find(event.tray_id);
    if (it != core_->trays.end()) handler = it->second.on_tray_event;
  }
  if (handler) handler(*this, event);
}

// ---- schemes ----

void App::register_scheme(const std::string& scheme, SchemeHandler handler) const {
  std::lock_guard lock(core_->mutex);
  if (!core_->schemes.emplace(scheme, std::move(handler)).second)
    programming_error("URI scheme `" + scheme + "` is already registered");
  core_->registrations.push_back("scheme " + scheme);
}

// Returns at once with a one-shot that the responder fills. The handler may answer before it
// returns or later from another thread; if it answers twice, the first response stands.
runtime::OneShot<SchemeResponse> App::dispatch_scheme_request(const std::string& scheme,
                                                              SchemeRequest request) const {
  runtime::OneShot<SchemeResponse> out;
  SchemeHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->schemes.find(scheme);
    if (it != core_->schemes.end()) handler = it->second;
  }
  if (!handler) {
    SchemeResponse missing;
    missing.status = 404;
    missing.body = "unknown scheme " + scheme;
    // Answered here already, so a caller waiting for an unregistered scheme gets the 404 at once
    // instead of waiting for ever.
    out.set(std::move(missing));
    return out;
  }
  handler(*this, std::move(request), SchemeResponder([out](SchemeResponse r) mutable { out.set(std::move(r)); }));
  return out;
}

// ---- plug-ins and commands ----

runtime::Result<void> App::add_plugin(Plugin plugin) const {
  bool run_setup_now = false;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& existing : core_->plugins)
      if (existing.name == plugin.name) return runtime::Err("plugin `" + plugin.name + "` is already added");
    core_->plugins.push_back(plugin);
    core_->registrations.push_back("plugin " + plugin.name);
    // Read under the same lock in which `start_app` sets `started` and copies the plug-in list. A
    // plug-in is therefore either in that copy and set up there, or set up below, but not both.
    run_setup_now = core_->started;
  }
  if (run_setup_now && plugin.setup) return plugin.setup(*this);
  return {};
}

bool App::has_plugin(const std::string& name) const {
  std::lock_guard lock(core_->mutex);
  for (const auto& p : core_->plugins)
    if (p.name == name) return true;
  return false;
}

std::optional<nlohmann::json> App::plugin_settings(const std::string& name) const {
  std::lock_guard lock(core_->mutex);
  for (const auto& p : core_->plugins)
    if (p.name == name) return p.settings;
  return std::nullopt;
}

void App::set_permission_check(PermissionCheck check) const {
  std::lock_guard lock(core_->mutex);
  core_->permission_check = std::move(check);
  core_->registrations.push_back("permission check");
}

void App::set_invoke_handler(InvokeHandler handler) const {
  std::lock_guard lock(core_->mutex);
  core_->invoke_handler = std::move(handler);
  core_->registrations.push_back("invoke handler");
}

// Hands the command to one handler. The handler's return value says whether it knows the command,
// not whether it succeeded; on false the resolver is rejected here, so an unknown command still
// gets a reply.
void App::invoke(InvokeMessage message, Resolver resolver) const {
  // Copied because `message` is moved into the handler before `not_found` may need the name.
  const std::string command = message.command;
  auto not_found = [&] { resolver.reject("Command " + command + " not found"); };

  // No plug-in named: the command belongs to the application's own handler. The permission check
  // is asked for plug-in commands only.
  if (message.plugin.empty()) {
    InvokeHandler handler;
    {
      std::lock_guard lock(core_->mutex);
      handler = core_->invoke_handler;
    }
    if (!handler || !handler(*this, std::move(message), resolver)) not_found();
    return;
  }

  std::function<bool(const App&, InvokeMessage, Resolver)> plugin_invoke;
  PermissionCheck check;
  bool known = false;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& p : core_->plugins)
      if (p.name == message.plugin) {
        known = true;
        plugin_invoke = p.invoke;
      }
    check = core_->permission_check;
  }
  // The permission model decides first; a granted call that no registered
  // plug-in answers is then simply not found.
  if (check) {
    // Must stay ahead of the call below, which moves `message` away. A refused call gets the
    // refusal text even when the plug-in does not exist.
    auto allowed = check(message.plugin, message.command, message.window, message.origin);
    if (!allowed) {
      resolver.reject(allowed.error());
      return;
    }
  }
  if (!known || !plugin_invoke || !plugin_invoke(*this, std::move(message), resolver)) not_found();
}

runtime::OneShot<InvokeReply> App::invoke(InvokeMessage message) const {
  runtime::OneShot<InvokeReply> out;
  // Taken before the move in the next line, which may empty the message.
  std::string name = message.wire_name();
  invoke(std::move(message), Resolver([out](InvokeReply r) mutable { out.set(std::move(r)); }, name));
  return out;
}

// ---- life cycle ----

void App::set_setup_hook(SetupHook hook) const {
  std::lock_guard lock(core_->mutex);
  core_->setup_hook = std::move(hook);
  core_->registrations.push_back("setup hook");
}

void App::run_on_main_thread(std::function<void()> fn) const { core_->backend->post_to_main(std::move(fn)); }
std::string App::main_thread_timeout_error() const {
  return "the window system did not answer within " + std::to_string(core_->config.main_thread_timeout.count()) +
         " ms (main thread busy)";
}
bool App::is_main_thread() const { return core_->backend->is_main_thread(); }
void App::exit(int code) const { core_->backend->request_exit(code); }

void App::on_second_instance(SecondInstanceHandler handler) const {
  std::lock_guard lock(core_->mutex);
  core_->second_instance = std::move(handler);
  core_->registrations.push_back("single instance");
}

void App::deliver_second_instance(std::vector<std::string> args, std::string cwd) const {
  // The deep-link plug-in looks first: one argument that is a link of a
  // configured scheme becomes "deep-link://new-url" with that link.
  if (args.size() == 2) {
    // With the arguments "app" and "myapp:open" and "myapp" configured, listeners get the payload
    // ["myapp:open"]. The loop stops at the first match, so one link is announced once. The
    // second-instance handler below still gets the arguments either way.
    auto scheme = url_scheme(args[1]);
    for (const auto& configured : core_->config.deep_link_schemes)
      if (!scheme.empty() && scheme == configured) {
        emit_app_event(kDeepLinkEvent, nlohmann::ordered_json::array({args[1]}));
        break;
      }
  }
  SecondInstanceHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    handler = core_->second_instance;
  }
  if (handler) handler(*this, args, cwd);
}

// Works out the receivers under the lock, then calls them without it: plug-in hooks in the order
// the plug-ins were added, then the run callback, then the handlers of the window concerned. For a
// Destroyed event the counts and handler list are already up to date when the first of them runs.
void App::deliver_run_event(const RunEvent& event) const {
  RunEventCallback callback;
  std::vector<std::function<void(const App&, const RunEvent&)>> plugin_hooks;
  std::vector<std::function<void(const WindowEvent&)>> handlers;
  {
    std::lock_guard lock(core_->mutex);
    callback = core_->run_callback;
    for (const auto& p : core_->plugins)
      if (p.on_event) plugin_hooks.push_back(p.on_event);
    if (event.kind == RunEvent::Kind::Window) {
      const bool destroyed = event.window.kind == WindowEvent::Kind::Destroyed;
      // Example with two windows created under one label and none destroyed: events are about
      // number 1. Its Destroyed event raises `gone` to 1, runs and removes the handlers of number
      // 1 and keeps those of number 2. The next event is then about 1 + 1 = 2.
      auto& gone = core_->destroyed[event.label];
      if (destroyed) {
        ++gone;
        // A window the back end opened by itself was never counted.
        auto& created = core_->created[event.label];
        created = std::max(created, gone);
      }
      // Events are about the oldest window of the label not yet destroyed.
      const std::uint64_t about = destroyed ? gone : gone + 1;
      auto [first, last] = core_->window_handlers.equal_range(event.label);
      for (auto it = first; it != last;) {
        // Belongs to a window that is not the subject yet; it stays until the older ones are
        // destroyed.
        if (it->second.window_number > about) {
          ++it;
          continue;
        }
        handlers.push_back(it->second.handler);
        // `erase` returns the following element, since the erased iterator can no longer be
        // advanced.
        it = destroyed ? core_->window_handlers.erase(it) : std::next(it);
      }
      // Every window of the label gone and no listener waiting: forget the
      // counts, so labels used once (capsule ids) do not pile up.
      if (destroyed && core_->created[event.label] == gone && !core_->window_handlers.count(event.label)) {
        // Not done while a handler waits: with created 1 and gone 1 it has number 2, but after a
        // reset the next window would be number 1 and its events would pass the handler by.
        core_->created.erase(event.label);
        core_->destroyed.erase(event.label);
      }
    }
  }
  for (const auto& hook : plugin_hooks) hook(*this, event);
  if (callback) callback(*this, event);
  for (const auto& handler : handlers) handler(event.window);
}

void App::on_window_event(const std::string& label, std::function<void(const WindowEvent&)> handler) const {
  // Asked before locking, so that the back end is not called with the mutex held.
  const bool open = window(label).has_value();
  std::lock_guard lock(core_->mutex);
  const std::uint64_t gone = core_->destroyed[label];
  const std::uint64_t created = std::max(core_->created[label], gone);
  // The open window is the newest one created; with none open, the next.
  const std::uint64_t number = open ? std::max(created, gone + 1) : created + 1;
  core_->window_handlers.emplace(label, AppCore::WindowHandler{number, std::move(handler)});
}

// Lets the receivers of the run event object before the window is destroyed. The event must be a
// named object, because the answer is read from it after delivery. Without an open window of that
// label nothing happens.
void App::deliver_close_request(const std::string& label) const {
  if (!window(label)) return;
  RunEvent event = RunEvent::for_window(label, WindowEvent::Kind::CloseRequested);
  deliver_run_event(event);
  if (!event.window.close.prevented()) (void)core_->backend->window_action(label, WindowAction::Destroy);
}

// ---- paths and services ----

runtime::Result<std::shared_ptr<KeyValueStore>> App::store(const std::string& file) const {
  std::filesystem::path path = file;
  if (path.is_relative()) {
    auto dir = core_->paths.app_data_dir();
    if (!dir) return runtime::Err(dir.error());
    // An absolute path is used as given; a relative one is placed in the application's data
    // directory.
    path = *dir / path;
  }
  std::lock_guard lock(core_->mutex);
  // Normalized so that spellings such as "settings.json" and "./settings.json" share one store.
  // This compares text only and does not follow symbolic links.
  auto key = path.lexically_normal().string();
  auto it = core_->stores.find(key);
  if (it != core_->stores.end()) return it->second;
  // Opened with the lock held, so two callers asking for the same file at once get the same store
  // rather than two separate copies. A failed open is not remembered, and the next call tries
  // again.
  auto opened = KeyValueStore::open(path);
  if (!opened) return runtime::Err(opened.error());
  core_->stores.emplace(key, *opened);
  return *opened;
}

DialogResult App::show_dialog(const DialogRequest& request) const { return core_->backend->show_dialog(request); }
runtime::Result<void> App::open_url(const std::string& url) const { return core_->backend->open(url, false); }
runtime::Result<void> App::open_path(const std::string& path) const { return core_->backend->open(path, false); }
runtime::Result<void> App::reveal_path(const std::string& path) const { return core_->backend->open(path, true); }
runtime::Result<void> App::write_clipboard(const std::string& text) const {
  return core_->backend->write_clipboard(text);
}
runtime::Result<std::string> App::read_clipboard() const { return core_->backend->read_clipboard(); }
runtime::Result<void> App::notify(const Notification& n) const { return core_->backend->notify(n); }

// ---- start-up, shared by back ends ----

runtime::Result<void> start_app(const App& app, RunEventCallback callback) {
  auto& core = *app.core();
  std::vector<Plugin> plugins;
  SetupHook hook;
  {
    std::lock_guard lock(core.mutex);
    if (core.started) return runtime::Err("the application is already started");
    core.started = true;
    // Stored before the setups run, so that events raised by them, for example for a window they
    // open, already reach the callback, ahead of Ready.
    core.run_callback = std::move(callback);
    plugins = core.plugins;
    hook = core.setup_hook;
  }
  for (const auto& plugin : plugins) {
    if (!plugin.setup) continue;
    auto ok = plugin.setup(app);
    if (!ok) return runtime::Err("plugin " + plugin.name + " failed to initialize: " + ok.error());
  }
  // After the plug-ins, so the hook can rely on their setup being done.
  if (hook) {
    auto ok = hook(app);
    if (!ok) return ok;
  }
  {
    std::lock_guard lock(core.mutex);
    // Set before the event goes out, so `is_ready` answers true inside the Ready handlers.
    core.ready = true;
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  app.deliver_run_event(ready);
  return {};
}

}  // namespace shell
