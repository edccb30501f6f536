// Web-view windows: how one is described (`WindowConfig`) and the handle
// through which the system drives it (`Window`).
//
// A `Window` is a label plus the application; it is cheap to copy and stays
// valid after the window closes (every operation then fails with "window
// `<label>` not found"). Every query and action can fail and answers a
// `Result`; callers decide whether a failure matters. Sizes and positions
// given to the shell are logical pixels; sizes and positions read back are
// physical pixels (logical × scale factor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/cookies.h"

namespace shell {

class App;
struct AppCore;
enum class Theme;  // shell/event.h

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// One display as the desktop lays it out: its place and size on the virtual
// desktop and its work area (what panels and docks leave free), in physical
// pixels, and its scale factor (physical pixels per logical pixel).
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalRect work_area;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The monitor of a window centred at (`x`, `y`), physical pixels: the first
// in the list that holds that point, else the nearest one (a window dragged
// or placed past every edge still belongs to the monitor it left). Nothing
// only when the list is empty.
std::optional<Monitor> monitor_for_centre(const std::vector<Monitor>& monitors, double x, double y);

// A place and size in logical pixels.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// The monitor's work area in logical pixels (its physical one divided by
// its scale factor); the whole monitor when the desktop reports none.
LogicalRect logical_work_area(const Monitor& monitor);
// `r` moved, its size kept, to lie wholly inside `area`; a window larger
// than the area goes to its left or top edge.
LogicalRect clamp_into(LogicalRect r, const LogicalRect& area);
// The work area (logical) of the monitor that `r` (logical) belongs to: the
// one holding its centre, else the nearest (`monitor_for_centre`), each
// monitor's place and size taken in logical pixels by its own scale factor
// first, so the centre and the monitors are compared in one unit. Nothing
// when there is no monitor.
std::optional<LogicalRect> work_area_for(const std::vector<Monitor>& monitors, const LogicalRect& r);
// The rule every window the application places follows: `r` (logical) is
// pulled wholly into the work area of the monitor it belongs to
// (`work_area_for`), so it never lies between or beyond the monitors.
// Unchanged when there is no monitor.
LogicalRect onto_work_area(const std::vector<Monitor>& monitors, LogicalRect r);

// A decoded window icon: `width` × `height` pixels, 4 bytes each (R, G, B,
// A), rows top to bottom. `check_window_icon` says whether the sizes agree.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const WindowIcon&, const WindowIcon&) = default;
};
// Largest side a window icon may have.
inline constexpr std::uint32_t kMaxWindowIconSide = 1024;
// "icon of WxH needs N bytes of RGBA, got M" and the like; success when the
// icon is non-empty, at most kMaxWindowIconSide a side and its bytes match.
runtime::Result<void> check_window_icon(const WindowIcon& icon);

// Labels are 1 to 255 bytes of ASCII letters, digits, "-", "/", ":" and "_";
// the shell refuses any other (`check_window_label` gives the reason).
inline constexpr std::size_t kMaxWindowLabelBytes = 255;
runtime::Result<void> check_window_label(const std::string& label);
// Logical sizes run from 0 to kMaxWindowSide and positions at most
// kMaxWindowOffset from the desktop's origin, finite: no desktop has room
// for more, and the physical values must fit the shell's integers.
inline constexpr double kMaxWindowSide = 100000;
inline constexpr double kMaxWindowOffset = 1000000;
runtime::Result<void> check_window_size(double width, double height);
runtime::Result<void> check_window_position(double x, double y);

struct WindowConfig {
  std::string url = "index.html";  // page of the embedded interface, or an absolute URL
  std::string title;
  double width = 800;   // logical pixels
  double height = 600;
  double min_width = 0;  // 0: no minimum
  double min_height = 0;
  std::optional<double> x;  // logical position; unset: centred on the screen
  std::optional<double> y;
  // Whether the application places the window itself: the pet from its own
  // file, written at every move; the recording strip, the quick-input window
  // and the capsules from the monitors of the moment or a place they were
  // given. The saved window state then gives it back only a place the user
  // left it at (one other than the application's), pulled wholly into the
  // work area of its monitor; never its size, maximised, full screen or
  // decorations: it opens as its configuration asks otherwise. A window
  // still at the application's place is recorded without one. When the
  // monitors change, the shell pulls such a window whole into a work area
  // again (other windows only once nothing of them is left to grab).
  bool placed_by_application = false;
  // The application keeps the window's place itself (the pet, in its own
  // file): the saved window state gives it no place either.
  bool place_kept_by_application = false;
  bool visible = true;
  bool focused = true;          // the window takes the keyboard focus when it opens
  bool webview_focused = true;  // ... and its web view does
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool transparent = false;          // the window's background
  bool webview_transparent = false;  // the web view's background
  // The drop shadow of an undecorated window; unset: the shell's default.
  std::optional<bool> shadow;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool maximized = false;
  // Serve the application's pages under the https form of its page scheme
  // (kept as data: the page scheme of this shell has one form).
  bool use_https_scheme = false;
  // The window's icon; unset: the application's window icon (`App::window_icon`).
  std::optional<WindowIcon> icon;
  std::vector<std::string> init_scripts;  // run before the page's own scripts
  std::string browser_args;               // extra web-view arguments
  // The window that owns this one (a label); empty: none. Building fails
  // when the owner is not open.
  std::string parent;
};

class Window {
 public:
  Window(const App& app, std::string label);

  const std::string& label() const { return label_; }

  runtime::Result<void> show() const;
  runtime::Result<void> hide() const;
  runtime::Result<void> focus() const;
  // Brings the window back where the user sees it without moving the
  // keyboard focus: shown, un-minimised and above the other windows (a
  // window without a taskbar entry has no other way back once minimised).
  runtime::Result<void> raise() const;
  runtime::Result<void> minimize() const;
  runtime::Result<void> unminimize() const;
  runtime::Result<void> maximize() const;
  runtime::Result<void> unmaximize() const;
  // Asks to close, like the close button: on the main thread the run-event
  // callback sees a close request it may prevent. `destroy` closes at once.
  runtime::Result<void> close() const;
  runtime::Result<void> destroy() const;

  runtime::Result<void> set_title(const std::string& title) const;
  runtime::Result<void> set_size(double width, double height) const;  // logical
  runtime::Result<void> set_position(double x, double y) const;       // logical
  runtime::Result<void> set_always_on_top(bool on) const;
  runtime::Result<void> set_icon(const std::vector<std::uint8_t>& icon) const;
  // The icon from decoded RGBA; fails without a change when the icon's sizes
  // and bytes disagree (`check_window_icon`).
  runtime::Result<void> set_window_icon(const WindowIcon& icon) const;
  runtime::Result<void> navigate(const std::string& url) const;
  runtime::Result<void> eval(const std::string& script) const;

  runtime::Result<bool> is_visible() const;
  runtime::Result<bool> is_focused() const;
  runtime::Result<bool> is_minimized() const;
  runtime::Result<bool> is_maximized() const;
  runtime::Result<bool> is_fullscreen() const;
  runtime::Result<double> scale_factor() const;
  runtime::Result<PhysicalSize> inner_size() const;
  runtime::Result<PhysicalPosition> outer_position() const;
  runtime::Result<PhysicalSize> outer_size() const;  // with the frame, when it has one
  // The monitor the window is on (`monitor_for_centre` of its centre);
  // nothing when the desktop has no monitor.
  runtime::Result<std::optional<Monitor>> current_monitor() const;
  runtime::Result<std::string> title() const;
  runtime::Result<std::string> url() const;  // the page shown now
  // The desktop's light or dark theme, as the window follows it.
  runtime::Result<Theme> theme() const;

  // The web view's cookie store: every cookie, or those it would send to `url`.
  runtime::Result<std::vector<WebviewCookie>> cookies() const;
  runtime::Result<std::vector<WebviewCookie>> cookies_for_url(const std::string& url) const;

  // The plain, application-wide emit made through this window: every window
  // and listener receives it.
  runtime::Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) const;
  // Emit to this window only.
  runtime::Result<void> emit_here(const std::string& event, const nlohmann::ordered_json& payload) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

}  // namespace shell
