// The pages' event listeners and the event commands pages call.
//
// A page listens through the command channel ("plugin:event|listen" with the
// event name and the id of its own callback); `PageListeners` keeps, per
// window label, which callbacks want which event, so a back end that shows
// real pages runs only the callbacks that asked. A page that unloads loses
// its listeners (`drop_window`). The event plug-in answers "emit", "emit_to",
// "listen" and "unlisten"; the application's permission check runs first,
// as for every plug-in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"

namespace shell {

class PageListeners {
 public:
  // The listener id the page uses to stop listening.
  std::uint64_t add(const std::string& label, const std::string& event, std::uint64_t callback);
  bool remove(const std::string& label, const std::string& event, std::uint64_t id);
  void drop_window(const std::string& label);
  // The page callbacks listening for `event` in the window `label`.
  std::vector<std::uint64_t> callbacks(const std::string& label, const std::string& event) const;
  bool any(const std::string& label) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::uint64_t callback;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Listener>> by_window_;
  std::uint64_t next_id_ = 1;
};

// Event names pages may use: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// The "event" plug-in over `listeners`.
Plugin event_plugin(std::shared_ptr<PageListeners> listeners);

}  // namespace shell
