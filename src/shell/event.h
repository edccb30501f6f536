// Events: what the application emits to its windows, and what the shell's
// event loop reports back to the application (run events).
//
// An `Event` is a named JSON payload sent to every window ("*") or to one
// window by label; application listeners (`App::listen`) receive it too.
// A `RunEvent` is delivered to the run-event callback on the main thread:
// the exit of the event loop, a window event (close requested, focus
// changed, theme changed, moved, resized, files dropped, scale factor
// changed, destroyed), or the news that the application's tray icons can no
// longer be shown (the desktop's tray went away). Plug-ins hear every run
// event too (`Plugin::on_event`).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace shell {

inline constexpr const char* kAllWindows = "*";

struct Event {
  std::string name;                 // "stt:progress", "menu-action", "deep-link://new-url"
  std::string target = kAllWindows;  // a window label, or "*" for every window
  nlohmann::ordered_json payload;
};

enum class Theme { Light, Dark };

// Handed out with a close request; `prevent_close` keeps the window open.
// Copies share one flag.
class CloseRequest {
 public:
  CloseRequest() : prevented_(std::make_shared<bool>(false)) {}
  void prevent_close() const { *prevented_ = true; }
  bool prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, ThemeChanged, Moved, Resized, FilesDropped, ScaleFactorChanged };
  Kind kind = Kind::Focused;
  bool focused = false;       // Focused: true when the window gains the focus
  Theme theme = Theme::Light;  // ThemeChanged
  CloseRequest close;         // CloseRequested
  std::int32_t x = 0;         // Moved: the new outer position, physical pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;    // Resized: the new inner size, physical pixels
  std::uint32_t height = 0;
  std::vector<std::string> paths;  // FilesDropped: the dropped files, in drop order
  double scale_factor = 1.0;       // ScaleFactorChanged
};

struct RunEvent {
  enum class Kind { Ready, Exit, Window, TrayHidden };
  Kind kind = Kind::Ready;
  int exit_code = 0;   // Exit
  std::string label;   // Window: the window's label
  WindowEvent window;  // Window

  // A window event of `kind` for the window `label`, its other fields unset.
  static RunEvent for_window(const std::string& label, WindowEvent::Kind kind) {
    RunEvent e;
    e.kind = Kind::Window;
    e.label = label;
    e.window.kind = kind;
    return e;
  }
};

}  // namespace shell
