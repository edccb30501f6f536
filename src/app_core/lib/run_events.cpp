#include "app_core/lib/run_events.h"

#include "runtime/log.h"
#include "shell/app.h"

namespace app_core {
namespace {
constexpr std::string_view kTarget = "app_core";
}

bool is_content_window_label(const std::string& label) {
  if (label == "main") return true;
  constexpr std::string_view prefix = "main-";
  if (label.size() <= prefix.size() || label.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < label.size(); ++i) {
    if (label[i] < '0' || label[i] > '9') return false;
  }
  return true;
}

void on_run_event(const shell::App& app, const shell::RunEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  switch (event.kind) {
    case shell::RunEvent::Kind::Exit:
      // The bridge file and the local model server are cleaned up here once
      // their subsystems exist.
      return;
    case shell::RunEvent::Kind::Window:
      if (event.window.kind == Kind::Focused && event.window.focused && is_content_window_label(event.label)) {
        logging::info(kTarget, "Content window `{}` focused", event.label);
      }
      return;
    default:
      return;
  }
}

}  // namespace app_core
