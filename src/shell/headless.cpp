// `HeadlessApp`, the test controls over the headless back end
// (headless_backend.h), and `headless_monitor`.
#include "shell/headless.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>

#include "shell/headless_backend.h"

namespace shell {

Monitor headless_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale,
                         std::uint32_t bar, std::string name) {
  Monitor m;
  m.name = std::move(name);
  m.position = {x, y};
  m.size = {width, height};
  m.work_area.position = {x, y};
  // With a height of 1080 and a bar of 40 the work area is 1040 high. The comparison comes first
  // because the sizes are unsigned: a bar as high as the monitor, or higher, gives 0 where a plain
  // subtraction could wrap to a huge height.
  m.work_area.size = {width, height > bar ? height - bar : 0};
  m.scale_factor = scale;
  return m;
}

// ---- HeadlessApp ----

HeadlessApp::HeadlessApp(AppConfig config, std::optional<Paths> paths)
    : backend_(std::make_shared<HeadlessBackend>()),
      app_(App::create(config, paths ? std::move(*paths) : Paths::from_environment(config.identifier),
                       backend_)) {}

HeadlessApp::~HeadlessApp() {
  // Queued jobs hold the application; dropping them breaks that cycle.
  std::deque<std::function<void()>> dropped;
  // `dropped` is declared before the lock, so it is destroyed after the mutex is released. The
  // jobs, and the application references they capture, are thus let go without the lock held.
  std::lock_guard lock(backend_->mutex_);
  dropped.swap(backend_->queue_);
}

runtime::Result<void> HeadlessApp::start(RunEventCallback callback) {
  // Claimed before `start_app`, so `is_main_thread` can already recognise this thread while the
  // setups run.
  backend_->claim_main_thread();
  return start_app(app_, std::move(callback));
}

std::size_t HeadlessApp::pump() { return backend_->pump(); }

int HeadlessApp::run(RunEventCallback callback) {
  auto started = start(std::move(callback));
  if (!started) {
    std::fprintf(stderr, "error while running the application: %s\n", started.error().c_str());
    return 1;
  }
  return backend_->loop();
}

// Empty until an exit is requested. The code shows here at once, even before `pump` has delivered
// Exit.
std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->exit_code_;
}

std::vector<RecordedEvent> HeadlessApp::events() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->events_;
}

void HeadlessApp::clear_events() {
  std::lock_guard lock(backend_->mutex_);
  backend_->events_.clear();
}

void HeadlessApp::on_event(std::function<void(const RecordedEvent&)> subscriber) {
  std::lock_guard lock(backend_->mutex_);
  backend_->subscribers_.push_back(std::move(subscriber));
}

std::vector<std::string> HeadlessApp::opened() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->opened_;
}

std::vector<Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->notifications_;
}

std::vector<DialogRequest> HeadlessApp::dialogs() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->dialogs_;
}

// Answers a copy, so later changes to the window do not reach it. It is empty for an unknown
// label, and also after the exit, since `pump` empties the window list then.
std::optional<HeadlessWindowRecord> HeadlessApp::window_record(const std::string& label) const {
  std::lock_guard lock(backend_->mutex_);
  auto* w = backend_->find(label);
  if (!w) return std::nullopt;
  auto record = w->record;
  record.config.title = w->info.title;  // the current title and page
  record.config.url = w->info.url;
  return record;
}

// The answer goes straight into the queue, with no job in between. It has to be there before the
// dialog is shown, because `show_dialog` does not wait for one.
void HeadlessApp::push_dialog_answer(DialogResult answer) {
  std::lock_guard lock(backend_->mutex_);
  backend_->answers_.push_back(std::move(answer));
}

void HeadlessApp::user_close(const std::string& label) {
  // The job captures its own copies of the application and the label, as it runs at a later
  // `pump`, when the caller's string may be gone.
  app_.run_on_main_thread([app = app_, label] { app.deliver_close_request(label); });
}

void HeadlessApp::set_theme(const std::string& label, Theme theme) {
  {
    // The stored theme changes at once, so a query sees it before the next `pump` delivers the
    // event.
    std::unique_lock lock(backend_->mutex_);
    if (auto* w = backend_->find(label)) w->info.theme = theme;
  }
  auto e = RunEvent::for_window(label, WindowEvent::Kind::ThemeChanged);
  e.window.theme = theme;
  backend_->post_run_events({e});
}

void HeadlessApp::set_scale_factor(const std::string& label, double scale) {
  std::unique_lock lock(backend_->mutex_);
  auto* w = backend_->find(label);
  // Written as `!(scale > 0)` so that NaN is turned away along with zero and negative scales. This
  // also keeps the stored scale usable as the divisor below.
  if (!w || !(scale > 0)) return;
  auto& info = w->info;
  // Going from scale 1 to 2 gives a ratio of 2, so an 800×600 window at (100, 50) becomes
  // 1600×1200 at (200, 100): the logical size and position stay the same, apart from rounding.
  double ratio = scale / info.scale_factor;
  info.inner_size.width = static_cast<std::uint32_t>(std::lround(info.inner_size.width * ratio));
  info.inner_size.height = static_cast<std::uint32_t>(std::lround(info.inner_size.height * ratio));
  info.outer_position.x = static_cast<std::int32_t>(std::lround(info.outer_position.x * ratio));
  info.outer_position.y = static_cast<std::int32_t>(std::lround(info.outer_position.y * ratio));
  info.scale_factor = scale;
  auto e = RunEvent::for_window(label, WindowEvent::Kind::ScaleFactorChanged);
  e.window.scale_factor = scale;
  // Released before posting, because `post_run_events` goes through `post_to_main`, which takes
  // the mutex itself.
  lock.unlock();
  backend_->post_run_events({e});
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(backend_->mutex_);
  backend_->monitors_ = std::move(monitors);
  backend_->primary_ = primary;
}

void HeadlessApp::move_window(const std::string& label, PhysicalPosition position) {
  std::unique_lock lock(backend_->mutex_);
  auto* w = backend_->find(label);
  if (!w) return;
  w->info.outer_position = position;
  // Built while the lock is held, since `w` points into the window list and another thread could
  // change that list afterwards.
  auto e = HeadlessBackend::moved_event(*w);
  lock.unlock();
  backend_->post_run_events({e});
}

void HeadlessApp::resize_window(const std::string& label, PhysicalSize size) {
  std::unique_lock lock(backend_->mutex_);
  auto* w = backend_->find(label);
  if (!w) return;
  w->info.inner_size = size;
  auto e = HeadlessBackend::resized_event(*w);
  lock.unlock();
  backend_->post_run_events({e});
}

void HeadlessApp::drop_files(const std::string& label, std::vector<std::string> paths) {
  auto e = RunEvent::for_window(label, WindowEvent::Kind::FilesDropped);
  e.window.paths = std::move(paths);
  {
    // The label is only checked here, as a drop changes nothing in the window's record. An unknown
    // label posts no event.
    std::lock_guard lock(backend_->mutex_);
    if (!backend_->find(label)) return;
  }
  backend_->post_run_events({e});
}

void HeadlessApp::destroy_window(const std::string& label) {
  (void)backend_->window_action(label, WindowAction::Destroy);
}

void HeadlessApp::click_menu_item(const std::string& item_id, const std::string& tray_id) {
  app_.run_on_main_thread([app = app_, item_id, tray_id] { app.deliver_menu_click(item_id, tray_id); });
}

void HeadlessApp::click_tray(const TrayEvent& event) {
  app_.run_on_main_thread([app = app_, event] { app.deliver_tray_event(event); });
}

void HeadlessApp::simulate_second_instance(std::vector<std::string> args, std::string cwd) {
  // `mutable` lets the job move its captured arguments on to the application, which is fine
  // because a queued job runs once.
  app_.run_on_main_thread([app = app_, args = std::move(args), cwd = std::move(cwd)]() mutable {
    app.deliver_second_instance(std::move(args), std::move(cwd));
  });
}

void HeadlessApp::set_cookies(const std::string& label, std::vector<WebviewCookie> cookies) {
  std::lock_guard lock(backend_->mutex_);
  if (auto* w = backend_->find(label)) w->record.cookies = std::move(cookies);
}

void HeadlessApp::inject_failure(const std::string& label, const std::string& operation, std::string error) {
  std::lock_guard lock(backend_->mutex_);
  // Setting the same label and operation again replaces the earlier error text.
  backend_->failures_[{label, operation}] = std::move(error);
}

void HeadlessApp::clear_failures() {
  std::lock_guard lock(backend_->mutex_);
  backend_->failures_.clear();
}

}  // namespace shell
