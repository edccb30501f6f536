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

struct WindowConfig {
  std::string url = "index.html";  // page of the embedded interface, or an absolute URL
  std::string title;
  double width = 800;   // logical pixels
  double height = 600;
  double min_width = 0;  // 0: no minimum
  double min_height = 0;
  std::optional<double> x;  // logical position; unset: centred on the screen
  std::optional<double> y;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool transparent = false;
  bool skip_taskbar = false;
  bool maximized = false;
  std::vector<std::string> init_scripts;  // run before the page's own scripts
  std::string browser_args;               // extra web-view arguments
  // The window that owns this one (a label); empty: none. Building fails
  // when the owner is not open.
  std::string parent;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class Window {
 public:
  Window(const App& app, std::string label);

  const std::string& label() const { return label_; }

  runtime::Result<void> show() const;
  runtime::Result<void> hide() const;
  runtime::Result<void> focus() const;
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
  runtime::Result<void> navigate(const std::string& url) const;
  runtime::Result<void> eval(const std::string& script) const;

  runtime::Result<bool> is_visible() const;
  runtime::Result<bool> is_focused() const;
  runtime::Result<bool> is_minimized() const;
  runtime::Result<bool> is_maximized() const;
  runtime::Result<double> scale_factor() const;
  runtime::Result<PhysicalSize> inner_size() const;
  runtime::Result<PhysicalPosition> outer_position() const;
  runtime::Result<std::string> title() const;
  runtime::Result<std::string> url() const;  // the page shown now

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
