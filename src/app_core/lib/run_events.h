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

// Exit: clean-up of the bridge file and the local model server. Window
// events: close requests go to the content-window logic, focus of a content
// window is logged, a theme change of `main` refreshes the tray.
void on_run_event(const shell::App& app, const shell::RunEvent& event);

}  // namespace app_core
