// The real `velmora` under the test's X server: a run with its folders in a
// temporary place, and the X windows it shows, found from the root window.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

// Last: X11 headers define names (None, Status) that clash with others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace gtk_test {

using namespace std::chrono_literals;

// The first 32-bit item of property `name` of window `w`, when it has one
// of type `type`.
inline std::optional<unsigned long> property_item(Display* x, ::Window w, const char* name, Atom type) {
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> item;
  if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, 2, False, type, &got, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (got == type && format == 32 && count >= 1) item = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return item;
}

// Who the run is: the test's own user, or another local one (uid and gid
// 65534 through setpriv: the test must run as root and `root` lie where
// that user may pass). The other user's run owns everything under `root`
// and has no session bus (the test's bus is the test user's).
enum class RunAs { TestUser, OtherUser };

// A run of the real `velmora` on the test's display and bus, its folders
// (home, configuration, data, cache, runtime) under `root`; `env` is set on
// top.
class Velmora {
 public:
  explicit Velmora(const std::filesystem::path& root, std::vector<std::pair<std::string, std::string>> env = {},
                   RunAs as = RunAs::TestUser)
      : root_(root) {
    for (const char* dir : {"home", "home/.config", "home/.local/share", "home/.cache", "run"})
      std::filesystem::create_directories(root / dir);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> argv{VELMORA_EXE};
    if (as == RunAs::OtherUser) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), 65534, 65534) != 0) throw std::runtime_error("cannot hand over " + root.string());
      if (::chown(root.c_str(), 65534, 65534) != 0) throw std::runtime_error("cannot hand over " + root.string());
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
      env.insert(env.begin(), {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"});
    }
    platform::SpawnOptions options;
    options.set_env = {{"HOME", (root / "home").string()},
                       {"XDG_CONFIG_HOME", (root / "home/.config").string()},
                       {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                       {"XDG_CACHE_HOME", (root / "home/.cache").string()},
                       {"XDG_RUNTIME_DIR", (root / "run").string()}};
    options.unset_env = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"};
    options.set_env.insert(options.set_env.end(), env.begin(), env.end());
    options.capture_limit = 1 << 20;
    auto started = platform::Process::spawn(argv, options);
    if (!started) throw std::runtime_error(started.error());
    process_.emplace(std::move(*started));
  }
  ~Velmora() {
    if (process_) process_->kill_tree();
  }
  pid_t pid() const { return process_ ? static_cast<pid_t>(process_->pid()) : 0; }
  // Whether it still runs.
  bool running() const { return process_ && !process_->exited(); }
  std::filesystem::path config() const { return root_ / "home/.config/co.velmora.desktop"; }
  std::filesystem::path data() const { return root_ / "home/.local/share/co.velmora.desktop"; }
  std::filesystem::path log() const { return root_ / "home/.local/share/co.velmora.desktop/velmora.log"; }
  std::string log_text() const {
    std::ifstream in(log(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Ends it with SIGTERM (and waits) or SIGKILL (it and its web processes).
  bool end(int signal) {
    if (signal == SIGKILL) {
      process_->kill_tree();
      process_.reset();
      return true;
    }
    ::kill(process_->pid(), signal);
    const bool ended = process_->wait_for(60s).has_value();
    process_.reset();
    return ended;
  }

 private:
  std::filesystem::path root_;
  std::optional<platform::Process> process_;
};

// The process that made window `w` (_NET_WM_PID), 0 when it does not say.
inline pid_t window_pid(Display* x, ::Window w) {
  return static_cast<pid_t>(property_item(x, w, "_NET_WM_PID", XA_CARDINAL).value_or(0));
}

// The title of window `w` in UTF-8 (_NET_WM_NAME, else WM_NAME); nothing
// when it has none.
inline std::optional<std::string> window_title(Display* x, ::Window w) {
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> title;
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False, utf8, &got, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (got == utf8 && format == 8) title.emplace(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  char* name = nullptr;
  if (!title && XFetchName(x, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// The X window titled `title` that process `owner` shows, searched from the
// root on the test's own connection; 0 while there is none on screen. The
// owner counts: this test's own process shows windows of the same title.
inline ::Window find_titled(Display* x, ::Window at, const char* title, pid_t owner) {
  if (auto name = window_title(x, at)) {
    const bool match = *name == title;
    XWindowAttributes a{};
    if (match && window_pid(x, at) == owner && XGetWindowAttributes(x, at, &a) && a.map_state == IsViewable) return at;
  }
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (XQueryTree(x, at, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) found = find_titled(x, children[i], title, owner);
    if (children) XFree(children);
  }
  return found;
}

}  // namespace gtk_test
