#include "app_core/lib/run_events.h"

#include "app_core/app_icon_shortcuts/schedule.h"
#include "app_core/cli_bridge/bridge_file.h"
#include "app_core/content_windows.h"
#include "app_core/llm/llama_server.h"
#include "app_core/menu/menu_actions.h"
#include "app_core/screen_capture/screen_capture.h"
#include "app_core/tray/tray.h"
#include "app_core/tray/tray_events.h"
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
      // is gone.
      if (auto dir = app.path().app_data_dir()) cli_bridge::remove_bridge_file(*dir);
      llm::stop_llama_server();
      // A recording still running gets its files finished before the
      // process ends and its children with it.
      screen_capture::finish_recording_at_exit(app);
      // So does a launcher update still running.
      app_icon_shortcuts::finish_shortcut_updates_at_exit();
      return;
    case shell::RunEvent::Kind::Window:
      if (event.window.kind == Kind::CloseRequested) {
        on_content_window_close_requested(app, event.label, event.window.close);
        return;
      }
      if (event.window.kind == Kind::Focused && event.window.focused && is_content_window_label(event.label)) {
        logging::info(kTarget, "Content window `{}` focused", event.label);
      }
      if (event.window.kind == Kind::ThemeChanged && event.label == "main") {
        auto refreshed = tray::refresh_tray_for_theme(app, event.window.theme == shell::Theme::Dark);
        if (!refreshed) logging::error(kTarget, "Failed to refresh tray menu for theme change: {}", refreshed.error());
      }
      return;
    case shell::RunEvent::Kind::TrayHidden:
      on_tray_hidden(app);
      return;
    default:
      return;
  }
}

void on_menu_event(const shell::App& app, const std::string& item_id) {
  menu::handle_menu_event(app, item_id);
  // The tray listens to every menu choice too, once its icon exists.
  if (app.tray(std::string(tray::kTrayId))) tray::on_tray_menu_event(app, item_id);
}

}  // namespace app_core
