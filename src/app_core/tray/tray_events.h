// What clicks on the tray icon and choices in the menus do for the tray.
//
// The menu handler hears every menu choice of the application (the menu
// bar's too) after `handle_menu_event`; it acts on the tray's ids and logs
// the others. Events for the interface: "tray-action" (the action name),
// "tray-quick-chat" and "window-will-show" (both with a null payload).
#pragma once

#include <string>

#include "shell/menu.h"

namespace shell {
class App;
}

namespace app_core::tray {

void on_tray_icon_event(const shell::App& app, const shell::TrayEvent& event);
void on_tray_menu_event(const shell::App& app, const std::string& id);
// Reveals (or starts recreating) a content window and tells it that it is
// about to show.
void show_content_window_from_tray(const shell::App& app);
// Logs "Executing action: " and hands "tray-action" to the content window.
void emit_tray_action(const shell::App& app, const std::string& action);

}  // namespace app_core::tray
