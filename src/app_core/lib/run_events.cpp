#include "app_core/lib/run_events.h"

#include "app_core/cli_bridge/bridge_file.h"
#include "app_core/content_windows.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core {
namespace {
constexpr std::string_view kTarget = "app_core";
}

void on_run_event(const shell::App& app, const shell::RunEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  switch (event.kind) {
    case shell::RunEvent::Kind::Exit:
      // A command-line tool must not find a bridge to a window instance that
      // is gone. (The local model server is stopped here once it exists.)
      if (auto dir = app.path().app_data_dir()) cli_bridge::remove_bridge_file(*dir);
      return;
    case shell::RunEvent::Kind::Window:
      if (event.window.kind == Kind::CloseRequested) {
        on_content_window_close_requested(app, event.label, event.window.close);
        return;
      }
      if (event.window.kind == Kind::Focused && event.window.focused && is_content_window_label(event.label)) {
        logging::info(kTarget, "Content window `{}` focused", event.label);
      }
      return;
    default:
      return;
  }
}

}  // namespace app_core
