// What the application does with the event loop's run events and with the
// application-wide menu events.
#pragma once

#include <string>

#include "app_core/content_windows.h"  // is_content_window_label

namespace shell {
class App;
struct RunEvent;
}

namespace app_core {

// Exit: clean-up of the bridge file and the local model server, and a
// recording still running is finished. Window
// events: close requests go to the content-window logic, focus of a content
// window is logged, a theme change of `main` refreshes the tray.
void on_run_event(const shell::App& app, const shell::RunEvent& event);
// The application-wide menu listener: every menu choice (menu bar and tray
// menu) goes to the menu actions, then to the tray's handler.
void on_menu_event(const shell::App& app, const std::string& item_id);

}  // namespace app_core
