// Inside the headless back end: the HeadlessBackend class, shared by its body
// (headless_backend.cpp) and the test controls over it (headless.cpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/backend.h"
#include "shell/headless.h"

namespace shell {

class HeadlessBackend final : public Backend {
 public:
  struct Win {
    HeadlessWindowRecord record;
    WindowInfo info;
  };

  // ---- Backend ----
  void attach(std::weak_ptr<AppCore> app) override;
  void post_to_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void request_exit(int code) override;
  runtime::Result<void> create_window(const std::string& label, const WindowConfig& config) override;
  std::vector<std::string> window_labels() const override;
  runtime::Result<void> window_action(const std::string& label, WindowAction action) override;
  runtime::Result<WindowInfo> window_query(const std::string& label, WindowQuery query) const override;
  runtime::Result<void> window_update(const std::string& label, const WindowUpdate& u) override;
  runtime::Result<std::vector<Monitor>> available_monitors() const override;
  runtime::Result<std::optional<Monitor>> primary_monitor() const override;
  runtime::Result<std::vector<WebviewCookie>> window_cookies(const std::string& label,
                                                             const std::optional<std::string>& url) const override;
  runtime::Result<void> deliver_event(const Event& event) override;
  runtime::Result<void> set_menu(const Menu& menu) override;
  runtime::Result<void> set_tray(const TrayConfig& tray) override;
  void remove_tray(const std::string&) override;
  DialogResult show_dialog(const DialogRequest& request) override;
  runtime::Result<void> open(const std::string& what, bool reveal) override;
  runtime::Result<void> write_clipboard(const std::string& text) override;
  runtime::Result<std::string> read_clipboard() override;
  runtime::Result<void> notify(const Notification& n) override;

  // ---- loop ----
  void claim_main_thread();
  std::size_t pump();
  int loop();

  // ---- state (the test controls in headless.cpp reach it too) ----

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::weak_ptr<AppCore> app_;
  std::vector<Win> windows_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::vector<RecordedEvent> events_;
  std::vector<std::function<void(const RecordedEvent&)>> subscribers_;
  std::deque<DialogResult> answers_;
  std::vector<DialogRequest> dialogs_;
  std::vector<std::string> opened_;
  std::vector<Notification> notifications_;
  std::string clipboard_;
  std::deque<std::function<void()>> queue_;
  std::optional<std::thread::id> main_thread_;
  std::optional<int> exit_code_;
  bool exit_delivered_ = false;
  std::vector<Monitor> monitors_{headless_monitor(0, 0, 1920, 1080, 1.0)};
  std::optional<std::size_t> primary_ = 0;

  Win* find(const std::string& label);
  void post_run_events(std::vector<RunEvent> events);

 private:
  std::optional<std::string> failure(const std::string& label, const std::string& op) const;
  static tl::unexpected<std::string> not_found(const std::string& label);
  static void resize(WindowInfo& info, double width, double height);
  static void move(WindowInfo& info, double x, double y);
  // The primary monitor, else the first; nothing when none is listed.
  const Monitor* home_monitor() const;
  // The monitor that holds the window's centre.
  std::optional<Monitor> monitor_at(const WindowInfo& info) const;
  static RunEvent moved_event(const Win& w);
  static RunEvent resized_event(const Win& w);
  void unfocus_locked(Win& w, std::vector<RunEvent>& events);
  void focus_locked(const std::string& label, std::vector<RunEvent>& events);

  friend class HeadlessApp;
};

}  // namespace shell
