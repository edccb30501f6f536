// HeadlessBackend, the headless side of `Backend`: windows as records, events,
// dialogs and services recorded in memory, and the main-thread queue.
#include "shell/headless_backend.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace shell {

namespace {

// Windows without a position are centred on this logical area when no
// monitor is listed.
constexpr double kScreenWidth = 1920;
constexpr double kScreenHeight = 1080;

// These names are the operation half of the key that `failure` looks up, so they must match the
// strings given to `inject_failure`. A new enumerator without a case would answer "?".
const char* op_name(WindowQuery q) {
  switch (q) {
    case WindowQuery::Visible: return "visible";
    case WindowQuery::Focused: return "focused";
    case WindowQuery::Minimized: return "minimized";
    case WindowQuery::Maximized: return "maximized";
    case WindowQuery::Fullscreen: return "fullscreen";
    case WindowQuery::ScaleFactor: return "scale_factor";
    case WindowQuery::InnerSize: return "inner_size";
    case WindowQuery::OuterPosition: return "outer_position";
    case WindowQuery::Title: return "title";
    case WindowQuery::Url: return "url";
    case WindowQuery::OuterSize: return "outer_size";
    case WindowQuery::CurrentMonitor: return "current_monitor";
    case WindowQuery::Theme: return "theme";
  }
  return "?";
}

const char* op_name(WindowAction a) {
  switch (a) {
    case WindowAction::Show: return "show";
    case WindowAction::Hide: return "hide";
    case WindowAction::Focus: return "focus";
    case WindowAction::Raise: return "raise";
    case WindowAction::Minimize: return "minimize";
    case WindowAction::Unminimize: return "unminimize";
    case WindowAction::Maximize: return "maximize";
    case WindowAction::Unmaximize: return "unmaximize";
    case WindowAction::Destroy: return "destroy";
  }
  return "?";
}

struct Address {
  std::string scheme;
  std::string host;
  std::string path;
};

// scheme://host[:port]/path of an absolute http(s) address.
std::optional<Address> parse_address(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  Address a;
  a.scheme = url.substr(0, colon);
  if (a.scheme != "http" && a.scheme != "https") return std::nullopt;
  auto rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  a.path = slash == std::string::npos || rest[slash] != '/' ? "/" : rest.substr(slash, rest.find_first_of("?#", slash) - slash);
  if (auto port = authority.rfind(':'); port != std::string::npos) authority.resize(port);
  if (authority.empty()) return std::nullopt;
  // The host is lowered here and the cookie's domain in `cookie_matches`, so that the two compare
  // without regard to case.
  for (auto& ch : authority) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  a.host = authority;
  return a;
}

bool cookie_matches(const WebviewCookie& c, const Address& a) {
  if (c.secure.value_or(false) && a.scheme != "https") return false;
  // A cookie without a domain gets an empty one, which matches no address because `parse_address`
  // refuses an empty host.
  std::string domain = c.domain.value_or("");
  bool subdomains = !domain.empty() && domain.front() == '.';
  if (subdomains) domain.erase(0, 1);
  for (auto& ch : domain) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // For the domain ".example.com" the dot is already removed, so "example.com" matches exactly and
  // "a.example.com" by its ending. The last test wants a dot just before that ending, which keeps
  // "badexample.com" out. The size test comes first so that the index arithmetic cannot go below
  // zero.
  bool host_ok = a.host == domain || (subdomains && a.host.size() > domain.size() &&
                                      a.host.compare(a.host.size() - domain.size(), domain.size(), domain) == 0 &&
                                      a.host[a.host.size() - domain.size() - 1] == '.');
  if (!host_ok) return false;
  std::string path = c.path.value_or("/");
  return a.path.compare(0, path.size(), path) == 0;
}

}  // namespace


// ---- Backend ----

void HeadlessBackend::attach(std::weak_ptr<AppCore> app) { app_ = std::move(app); }

// May be called from another thread. The mutex is released before the wake-up, so the loop does
// not wake only to wait for it.
void HeadlessBackend::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_all();
}

bool HeadlessBackend::is_main_thread() const {
  std::lock_guard lock(mutex_);
  // False for every thread until one has claimed the role.
  return main_thread_ && *main_thread_ == std::this_thread::get_id();
}

void HeadlessBackend::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first request wins: asking for 3 and then for 0 leaves 3. The code is stored here and
    // acted on by `pump`.
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

runtime::Result<void> HeadlessBackend::create_window(const std::string& label, const WindowConfig& config) {
  std::vector<RunEvent> events;
  {
    std::lock_guard lock(mutex_);
    // An injected failure is checked before anything else, so it is reported even when the label
    // is already taken. The checks come before any change, so a refused window leaves no trace in
    // the list.
    if (auto failed = failure(label, "create")) return runtime::Err(*failed);
    if (find(label)) return runtime::Err("a window with label `" + label + "` already exists");
    if (!config.parent.empty() && !find(config.parent))
      return runtime::Err("parent window `" + config.parent + "` not found");
    Win w;
    w.record.label = label;
    w.record.config = config;
    w.record.always_on_top = config.always_on_top;
    w.record.window_icon = config.icon;
    w.info.title = config.title;
    w.info.url = config.url;
    w.info.visible = config.visible;
    w.info.maximized = config.maximized;
    // A new window opens on the primary monitor, at that monitor's scale.
    const Monitor* home = home_monitor();
    // The scale has to be set before `resize` and `move`, which multiply by it. A monitor with a
    // scale of zero or less counts as 1, so the divisions below have a usable divisor.
    w.info.scale_factor = home && home->scale_factor > 0 ? home->scale_factor : 1.0;
    resize(w.info, config.width, config.height);
    // Both coordinates are needed. With just one of them given, it is ignored and the window is
    // centred.
    if (config.x && config.y) {
      move(w.info, *config.x, *config.y);
    } else {
      // The monitor is in physical pixels and the configuration in logical ones, so the monitor is
      // divided by the scale before centring. On a 3840×2160 monitor at (0, 0) with scale 2 the
      // area is 1920×1080, an 800×600 window goes to logical (560, 240), and `move` stores (1120,
      // 480).
      double area_w = home ? home->size.width / w.info.scale_factor : kScreenWidth;
      double area_h = home ? home->size.height / w.info.scale_factor : kScreenHeight;
      double left = home ? home->position.x / w.info.scale_factor : 0;
      double top = home ? home->position.y / w.info.scale_factor : 0;
      move(w.info, left + (area_w - config.width) / 2, top + (area_h - config.height) / 2);
    }
    windows_.push_back(std::move(w));
    // Has to follow the insertion, because `focus_locked` looks the window up by its label in the
    // list.
    if (config.visible && config.focused) focus_locked(label, events);
  }
  // Events are gathered under the lock and posted after it is released, since posting takes the
  // mutex again. `window_action` and `window_update` follow the same pattern.
  post_run_events(std::move(events));
  return {};
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w.record.label);
  return labels;
}

runtime::Result<void> HeadlessBackend::window_action(const std::string& label, WindowAction action) {
  std::vector<RunEvent> events;
  {
    std::lock_guard lock(mutex_);
    Win* w = find(label);
    if (!w) return not_found(label);
    // Tested before the switch, so a failing action changes nothing and reports no event.
    if (auto failed = failure(label, op_name(action))) return runtime::Err(*failed);
    auto& info = w->info;
    switch (action) {
      case WindowAction::Show: info.visible = true; break;
      case WindowAction::Hide:
        info.visible = false;
        // A hidden window gives up the focus, and the loss is reported if it had it. Minimizing
        // does the same. Showing or restoring the window does not give the focus back.
        unfocus_locked(*w, events);
        break;
      case WindowAction::Focus: focus_locked(label, events); break;
      case WindowAction::Raise:
        info.visible = true;
        info.minimized = false;
        break;
      case WindowAction::Minimize:
        info.minimized = true;
        unfocus_locked(*w, events);
        break;
      case WindowAction::Unminimize: info.minimized = false; break;
      case WindowAction::Maximize: info.maximized = true; break;
      case WindowAction::Unmaximize: info.maximized = false; break;
      case WindowAction::Destroy:
        // `w` points into the list's storage, so its distance from the start is the index to
        // erase. After this line it no longer refers to this window, which is why the event is
        // made from `label`.
        windows_.erase(windows_.begin() + (w - windows_.data()));
        events.push_back(RunEvent::for_window(label, WindowEvent::Kind::Destroyed));
        break;
    }
  }
  post_run_events(std::move(events));
  return {};
}

runtime::Result<WindowInfo> HeadlessBackend::window_query(const std::string& label, WindowQuery query) const {
  std::lock_guard lock(mutex_);
  // The cast is there because `find` is not const. The window is only read.
  const Win* w = const_cast<HeadlessBackend*>(this)->find(label);
  if (!w) return not_found(label);
  if (auto failed = failure(label, op_name(query))) return runtime::Err(*failed);
  // The whole state is answered whatever the query; `query` merely selects which injected failure
  // applies. The size and monitor filled in below go into this copy, so the monitor follows the
  // current layout and is not stored with the window.
  auto info = w->info;
  info.outer_size = info.inner_size;  // headless windows have no frame
  info.current_monitor = monitor_at(info);
  return info;
}

// Just the fields that are set are applied. When size and position come together, Resized is
// queued before Moved, and each event carries the values already rounded to physical pixels.
runtime::Result<void> HeadlessBackend::window_update(const std::string& label, const WindowUpdate& u) {
  std::vector<RunEvent> events;
  {
    std::lock_guard lock(mutex_);
    Win* w = find(label);
    if (!w) return not_found(label);
    if (auto failed = failure(label, "update")) return runtime::Err(*failed);
    if (u.title) w->info.title = *u.title;
    if (u.size) {
      resize(w->info, u.size->first, u.size->second);
      events.push_back(resized_event(*w));
    }
    if (u.position) {
      move(w->info, u.position->first, u.position->second);
      events.push_back(moved_event(*w));
    }
    if (u.always_on_top) w->record.always_on_top = *u.always_on_top;
    if (u.icon) w->record.icon = *u.icon;
    if (u.window_icon) w->record.window_icon = *u.window_icon;
    if (u.navigate) w->info.url = *u.navigate;
    // Scripts are not run, just appended, so the record shows them in the order they came.
    if (u.eval) w->record.evaluated.push_back(*u.eval);
  }
  post_run_events(std::move(events));
  return {};
}

runtime::Result<std::vector<Monitor>> HeadlessBackend::available_monitors() const {
  std::lock_guard lock(mutex_);
  if (auto failed = failure(kAllWindows, "available_monitors")) return runtime::Err(*failed);
  return monitors_;
}

runtime::Result<std::optional<Monitor>> HeadlessBackend::primary_monitor() const {
  std::lock_guard lock(mutex_);
  if (auto failed = failure(kAllWindows, "primary_monitor")) return runtime::Err(*failed);
  // An index past the end counts as having no primary monitor, not as an error. An empty monitor
  // list with the primary left at 0 ends here.
  if (!primary_ || *primary_ >= monitors_.size()) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitors_[*primary_]};
}

runtime::Result<std::vector<WebviewCookie>> HeadlessBackend::window_cookies(
    const std::string& label, const std::optional<std::string>& url) const {
  std::lock_guard lock(mutex_);
  const Win* w = const_cast<HeadlessBackend*>(this)->find(label);
  if (!w) return not_found(label);
  // The name depends on whether an address was given, so a test can make one kind of read fail and
  // leave the other working.
  if (auto failed = failure(label, url ? "cookies_for_url" : "cookies")) return runtime::Err(*failed);
  if (!url) return w->record.cookies;
  auto target = parse_address(*url);
  if (!target) return runtime::Err("invalid URL: " + *url);
  std::vector<WebviewCookie> out;
  for (const auto& c : w->record.cookies)
    if (cookie_matches(c, *target)) out.push_back(c);
  return out;
}

runtime::Result<void> HeadlessBackend::deliver_event(const Event& event) {
  RecordedEvent recorded{event.name, event.target, event.payload};
  std::vector<std::function<void(const RecordedEvent&)>> subscribers;
  {
    std::lock_guard lock(mutex_);
    // An event for a single window needs that window to exist, while one for all windows succeeds
    // even when none is open. An event refused here or by an injected failure is neither recorded
    // nor passed to subscribers.
    if (event.target != kAllWindows && !find(event.target)) return not_found(event.target);
    if (auto failed = failure(event.target, "emit")) return runtime::Err(*failed);
    events_.push_back(recorded);
    // Copied so that the subscribers run without the lock: they can call the test controls, which
    // take the mutex, and a subscriber added meanwhile starts with a later event.
    subscribers = subscribers_;
  }
  for (const auto& s : subscribers) s(recorded);
  return {};
}

runtime::Result<void> HeadlessBackend::set_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure(kAllWindows, "set_menu")) return runtime::Err(*failed);
  return {};
}

runtime::Result<void> HeadlessBackend::set_tray(const TrayConfig& tray) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure(tray.id, "set_tray")) return runtime::Err(*failed);
  return {};
}

void HeadlessBackend::remove_tray(const std::string&) {}

DialogResult HeadlessBackend::show_dialog(const DialogRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is chosen, so requests that end in a cancel are listed too. Answers
  // are used up in the order they were pushed, one for each dialog.
  dialogs_.push_back(request);
  if (answers_.empty()) return DialogResult::cancel();
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

runtime::Result<void> HeadlessBackend::open(const std::string& what, bool reveal) {
  std::lock_guard lock(mutex_);
  // A failed open is not recorded, so `opened` lists just the successful ones. `notify` works the
  // same way.
  if (auto failed = failure(kAllWindows, "open")) return runtime::Err(*failed);
  opened_.push_back(reveal ? "reveal:" + what : what);
  return {};
}

runtime::Result<void> HeadlessBackend::write_clipboard(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_ = text;
  return {};
}

runtime::Result<std::string> HeadlessBackend::read_clipboard() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

runtime::Result<void> HeadlessBackend::notify(const Notification& n) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure(kAllWindows, "notify")) return runtime::Err(*failed);
  notifications_.push_back(n);
  return {};
}

// ---- loop ----

void HeadlessBackend::claim_main_thread() {
  std::lock_guard lock(mutex_);
  // The first caller keeps the role; later calls, from whatever thread, change nothing. This lets
  // `pump` claim it again on each call, which matters when `start` was not called first.
  if (!main_thread_) main_thread_ = std::this_thread::get_id();
}

std::size_t HeadlessBackend::pump() {
  claim_main_thread();
  std::size_t ran = 0;
  // One job is taken out at a time and run with the mutex free, so it can post further jobs, and
  // those run in this same call. A job that always queues another would keep the loop from ending.
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    ++ran;
  }
  bool deliver_exit = false;
  RunEvent exit_event;
  exit_event.kind = RunEvent::Kind::Exit;
  std::vector<RunEvent> destroyed;
  {
    std::lock_guard lock(mutex_);
    // Reached once the queue has been found empty, so work queued before the exit request still
    // runs first. `exit_delivered_` is set under the same lock, so later calls do not report the
    // exit again.
    if (exit_code_ && !exit_delivered_) {
      exit_delivered_ = true;
      deliver_exit = true;
      exit_event.exit_code = *exit_code_;
      // The windows go with the event loop, as a desktop shell's do: each
      // reports its destruction before the loop's end is reported.
      for (const auto& w : windows_) destroyed.push_back(RunEvent::for_window(w.record.label, WindowEvent::Kind::Destroyed));
      // Cleared before the events are delivered, so a handler that asks for the windows during
      // Destroyed or Exit finds none left.
      windows_.clear();
    }
  }
  if (auto core = app_.lock(); core && deliver_exit) {
    App app(core);
    // Delivered directly instead of being posted, because posted events would wait for another
    // round of the queue and come after Exit. If the application is already gone nothing is
    // delivered, but the exit still counts as done and `loop` can return.
    for (const auto& e : destroyed) app.deliver_run_event(e);
    app.deliver_run_event(exit_event);
  }
  return ran;
}

int HeadlessBackend::loop() {
  for (;;) {
    pump();
    std::unique_lock lock(mutex_);
    if (exit_delivered_) return *exit_code_;
    // The condition is tested before sleeping, so a job or exit request that arrived between
    // `pump` and this lock is not missed. The lock ends with each turn, leaving the mutex free for
    // the next `pump`.
    wake_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
  }
}

// ---- state shared with the test controls ----

HeadlessBackend::Win* HeadlessBackend::find(const std::string& label) {
  // The caller must hold the mutex. The pointer leads into the window list, so it must not be used
  // after the lock is released or after windows are added or removed.
  for (auto& w : windows_)
    if (w.record.label == label) return &w;
  return nullptr;
}

void HeadlessBackend::post_run_events(std::vector<RunEvent> events) {
  // The back end holds the application weakly, and once it is gone the events are dropped. Each
  // queued job takes a strong reference, so the application stays alive until the job has run or
  // been discarded.
  auto core = app_.lock();
  if (!core) return;
  for (auto& e : events) post_to_main([app = App(core), e] { app.deliver_run_event(e); });
}

// ---- helpers ----

std::optional<std::string> HeadlessBackend::failure(const std::string& label, const std::string& op) const {
  // The caller must hold the mutex. Finding an entry does not use it up, so the operation keeps
  // failing until the entries are cleared.
  auto it = failures_.find({label, op});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

tl::unexpected<std::string> HeadlessBackend::not_found(const std::string& label) {
  return runtime::Err("window `" + label + "` not found");
}

void HeadlessBackend::resize(WindowInfo& info, double width, double height) {
  // Takes logical pixels and stores physical ones, rounded to the nearest: a width of 333 at scale
  // 1.5 is 499.5 and becomes 500. Negative sizes are raised to 0 first, as they would not fit the
  // unsigned result.
  info.inner_size.width = static_cast<std::uint32_t>(std::lround(std::max(0.0, width) * info.scale_factor));
  info.inner_size.height = static_cast<std::uint32_t>(std::lround(std::max(0.0, height) * info.scale_factor));
}

void HeadlessBackend::move(WindowInfo& info, double x, double y) {
  // Unlike a size, a position may be negative, for a monitor to the left of or above the origin,
  // so nothing is clamped here.
  info.outer_position.x = static_cast<std::int32_t>(std::lround(x * info.scale_factor));
  info.outer_position.y = static_cast<std::int32_t>(std::lround(y * info.scale_factor));
}

const Monitor* HeadlessBackend::home_monitor() const {
  // Without a valid primary monitor the first in the list stands in, and an empty list gives null,
  // which callers must test. The pointer is good while the mutex is held and the list is
  // unchanged.
  if (primary_ && *primary_ < monitors_.size()) return &monitors_[*primary_];
  return monitors_.empty() ? nullptr : &monitors_.front();
}

std::optional<Monitor> HeadlessBackend::monitor_at(const WindowInfo& info) const {
  // Dividing by 2.0 keeps the sum in floating point, so a negative position does not mix with an
  // unsigned width: x = -1920 with a width of 800 gives a centre of -1520.
  return monitor_for_centre(monitors_, info.outer_position.x + info.inner_size.width / 2.0,
                            info.outer_position.y + info.inner_size.height / 2.0);
}

RunEvent HeadlessBackend::moved_event(const Win& w) {
  auto e = RunEvent::for_window(w.record.label, WindowEvent::Kind::Moved);
  e.window.x = w.info.outer_position.x;
  e.window.y = w.info.outer_position.y;
  return e;
}

RunEvent HeadlessBackend::resized_event(const Win& w) {
  auto e = RunEvent::for_window(w.record.label, WindowEvent::Kind::Resized);
  e.window.width = w.info.inner_size.width;
  e.window.height = w.info.inner_size.height;
  return e;
}

void HeadlessBackend::unfocus_locked(Win& w, std::vector<RunEvent>& events) {
  // A window without the focus is skipped, so an event is added just when the state really
  // changes. The caller holds the mutex and posts the events later.
  if (!w.info.focused) return;
  w.info.focused = false;
  events.push_back(RunEvent::for_window(w.record.label, WindowEvent::Kind::Focused));
}

void HeadlessBackend::focus_locked(const std::string& label, std::vector<RunEvent>& events) {
  // The other windows lose the focus first, so handlers hear of the loss before the gain and at
  // most one window is marked as focused. Focusing the window that already has it adds no event.
  for (auto& w : windows_)
    if (w.record.label != label) unfocus_locked(w, events);
  Win* w = find(label);
  if (!w || w->info.focused) return;
  w->info.focused = true;
  auto e = RunEvent::for_window(label, WindowEvent::Kind::Focused);
  e.window.focused = true;
  events.push_back(e);
}

}  // namespace shell
