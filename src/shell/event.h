// Events: what the application emits to its windows, and what the shell's
// event loop reports back to the application (run events).
//
// An `Event` is a named JSON payload sent to every window ("*") or to one
// window by label; application listeners (`App::listen`) receive it too.
// A `RunEvent` is delivered to the run-event callback on the main thread:
// the exit of the event loop, or a window event (close requested, focus
// changed, theme changed, destroyed).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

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
  enum class Kind { CloseRequested, Destroyed, Focused, ThemeChanged };
  Kind kind = Kind::Focused;
  bool focused = false;       // Focused: true when the window gains the focus
  Theme theme = Theme::Light;  // ThemeChanged
  CloseRequest close;         // CloseRequested
};

struct RunEvent {
  enum class Kind { Ready, Exit, Window };
  Kind kind = Kind::Ready;
  int exit_code = 0;   // Exit
  std::string label;   // Window: the window's label
  WindowEvent window;  // Window
};

}  // namespace shell
