// What the tests of the real program on a desktop share: openbox on a test
// display, the X windows' places read from the server, the user's requests
// to a window manager, and the real program with its main page reachable
// through the web inspector.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "inspected_page.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "real_program.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: X11 headers define names (None, Status) that clash with others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace gtk_test {

// Whether a window manager announces itself on the display (its check
// window exists and names itself).
inline bool window_manager_running(Display* x) {
  auto read_window = [&](::Window on) -> ::Window {
    return property_item(x, on, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).value_or(0);
  };
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ::Window w = read_window(DefaultRootWindow(x));
  bool running = w != 0 && read_window(w) == w;
  XSync(x, False);
  XSetErrorHandler(previous);
  return running;
}

// Whether the window manager has taken `w` in hand: it sets WM_STATE on the
// windows it manages.
inline bool managed(Display* x, ::Window w) {
  return property_item(x, w, "WM_STATE", XInternAtom(x, "WM_STATE", False)).has_value();
}

// openbox on the test display while it lives.
//
// openbox names itself on the display before it has finished starting, and a
// window mapped meanwhile is lost or placed by its own rules (the top-left
// corner), not where the window asked to be. So it counts as running only
// once it has managed a probe window: then its event loop runs and places
// windows as they ask. A map request it dropped while starting is sent again.
class WindowManager {
 public:
  // On `display`; unset: the test's own. `replacing`: in place of that
  // window manager (`openbox --replace`), which ends first (`ended`).
  explicit WindowManager(const std::optional<std::string>& display = std::nullopt,
                         const WindowManager* replacing = nullptr) {
    auto program = platform::find_program_on_path("openbox");
    if (!program) {
      error_ = "openbox is not installed (scripts/setup-deps.sh installs it)";
      return;
    }
    x_ = XOpenDisplay(display ? display->c_str() : nullptr);
    if (!x_) {
      error_ = "cannot open the display";
      return;
    }
    platform::SpawnOptions options;
    if (display) options.set_env = {{"DISPLAY", *display}};
    std::vector<std::string> argv{program->string(), "--sm-disable"};
    if (replacing) argv.push_back("--replace");
    auto started = platform::Process::spawn(argv, options);
    if (!started) {
      error_ = started.error();
      return;
    }
    wm_.emplace(std::move(*started));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (replacing && !replacing->ended() && !wm_->exited() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    while (std::chrono::steady_clock::now() < end) {
      if (window_manager_running(x_)) break;
      if (wm_->exited()) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!window_manager_running(x_) || (replacing && !replacing->ended())) {
      error_ = "openbox did not start: " + wm_->stderr_text();
      return;
    }
    ::Window probe = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 10, 10, 20, 20, 0, 0, 0);
    for (int turn = 0; !managed(x_, probe) && !wm_->exited() && std::chrono::steady_clock::now() < end; ++turn) {
      if (turn % 10 == 0) {
        XMapWindow(x_, probe);
        XSync(x_, False);
      }
      std::this_thread::sleep_for(20ms);
    }
    const bool ready = managed(x_, probe);
    XDestroyWindow(x_, probe);
    XSync(x_, False);
    if (!ready) error_ = "openbox did not manage a window: " + wm_->stderr_text();
  }
  ~WindowManager() {
    // One replaced by another has ended already: the other still runs.
    const bool running = wm_ && !wm_->exited();
    if (wm_) wm_->kill_tree();
    if (x_) {
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (running && window_manager_running(x_) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
      XCloseDisplay(x_);
    }
  }
  const std::string& error() const { return error_; }
  bool ended() const { return wm_ && wm_->exited(); }

 private:
  Display* x_ = nullptr;
  std::optional<platform::Process> wm_;
  std::string error_;
};

struct Rect {
  int x, y, width, height;
  friend bool operator==(const Rect&, const Rect&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
  }
};

// While it lives, an X error is no failure: the windows searched come and
// go meanwhile (a window manager's too).
struct IgnoreXErrors {
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ~IgnoreXErrors() { XSetErrorHandler(previous); }
};

// Where the window is on the screen and how big (its client area).
inline std::optional<Rect> x_rect(Display* x, ::Window w) {
  XWindowAttributes a{};
  ::Window child = 0;
  int rx = 0, ry = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const bool ok = XGetWindowAttributes(x, w, &a) && XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &rx, &ry, &child);
  XSync(x, False);
  XSetErrorHandler(previous);
  if (!ok) return std::nullopt;
  return Rect{rx, ry, a.width, a.height};
}

// Where the window's outer frame is: its client area and the frame a window
// manager says it put around it (_NET_FRAME_EXTENTS; none without one).
inline std::optional<Rect> frame_rect(Display* x, ::Window w) {
  auto r = x_rect(x, w);
  if (!r) return r;
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &got,
                         &format, &count, &after, &data) == Success &&
      data) {
    if (got == XA_CARDINAL && format == 32 && count == 4) {
      const auto* e = reinterpret_cast<const unsigned long*>(data);  // left, right, top, bottom
      r = Rect{r->x - static_cast<int>(e[0]), r->y - static_cast<int>(e[2]), r->width + static_cast<int>(e[0] + e[1]),
               r->height + static_cast<int>(e[2] + e[3])};
    }
    XFree(data);
  }
  return r;
}


// What the user's window menu (or wmctrl) does: asks the window manager to
// add (`on`) or remove the states `first` and `second` (0: none) of window `w`.
inline void user_sets_state(Display* x, ::Window w, bool on, const char* first, const char* second = nullptr) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = on ? 1 : 0;  // add or remove
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(x, first, False));
  e.xclient.data.l[2] = second ? static_cast<long>(XInternAtom(x, second, False)) : 0;
  e.xclient.data.l[3] = 2;  // from the user
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x);
}

// The real program on `display` (unset: the test's own) with its main page
// reachable through the web inspector, and the test's own connection to
// that display (`x`), on which X errors of windows that come and go are no
// failure. `ready()` says whether both came up.
struct InspectedProgram {
  explicit InspectedProgram(const char* name, const std::optional<std::string>& display = std::nullopt)
      : x(XOpenDisplay(display ? display->c_str() : nullptr)), root(name), run(root.path(), env(display)) {}
  ~InspectedProgram() {
    if (x) XCloseDisplay(x);
  }
  bool ready() const { return x && page.error().empty(); }
  // The X window titled `title` that the program shows; 0 while none.
  ::Window find(const char* title) const { return find_titled(x, DefaultRootWindow(x), title, run.pid()); }

  Display* x;
  IgnoreXErrors ignore_x_errors;
  test_support::TempDir root;
  std::uint16_t port = test_support::unused_port();
  Velmora run;
  gtk_test::InspectedPage page{port, "velmora://localhost/index.html"};

 private:
  std::vector<std::pair<std::string, std::string>> env(const std::optional<std::string>& display) const {
    std::vector<std::pair<std::string, std::string>> vars = {
        {"VELMORA_DEVTOOLS", "1"}, {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}};
    if (display) vars.emplace_back("DISPLAY", *display);
    return vars;
  }
};

// A monitor of a layout: its place and size (no panels: its work area is
// all of it).
using Screen = test_support::Xvnc::Screen;

inline bool wholly_on(const Rect& r, const Screen& s) {
  return r.x >= s.x && r.y >= s.y && r.x + r.width <= s.x + s.width && r.y + r.height <= s.y + s.height;
}

inline bool wholly_on_a_monitor(const Rect& r, const std::vector<Screen>& screens) {
  return std::any_of(screens.begin(), screens.end(), [&](const Screen& s) { return wholly_on(r, s); });
}

// Whether X window `w`'s _NET_WM_STATE holds `state`.
inline bool x_state_has(Display* x, ::Window w, const char* state) {
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool has = false;
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &got, &format, &count,
                         &after, &data) == Success &&
      data) {
    const Atom wanted = XInternAtom(x, state, False);
    for (unsigned long i = 0; i < count; ++i) has |= reinterpret_cast<Atom*>(data)[i] == wanted;
    XFree(data);
  }
  return has;
}

// Every viewable X window titled `title` that process `owner` shows, under `at`.
inline std::vector<::Window> windows_titled(Display* x, ::Window at, const char* title, pid_t owner) {
  std::vector<::Window> found;
  XWindowAttributes a{};
  if (auto name = window_title(x, at); name && *name == title && window_pid(x, at) == owner &&
                                       XGetWindowAttributes(x, at, &a) && a.map_state == IsViewable)
    found.push_back(at);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, at, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i)
      for (::Window w : windows_titled(x, children[i], title, owner)) found.push_back(w);
    if (children) XFree(children);
  }
  return found;
}

// The arguments of `create_capsule_window` for capsule `id` of app `name` asked at (`x`, `y`).
inline nlohmann::json capsule_args(const char* id, const char* name, int x, int y) {
  return {{"config",
           {{"capsule_id", id}, {"app_name", name}, {"app_color", "#336699"}, {"x", x}, {"y", y}, {"width", 340},
            {"height", 90}}}};
}

}  // namespace gtk_test
