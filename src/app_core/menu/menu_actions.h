// What a chosen menu item does.
//
// The shell hands every activated menu item (menu bar and tray menu alike) to
// `handle_menu_event`, which acts on the id alone. Most items become the
// event "menu-action" for the interface, with the id in kebab case as
// payload; a few are carried out here (exit, new window, log folder, ...),
// and three open a page in the user's browser. Ids it does not know are
// logged and left alone.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::menu {

inline constexpr std::string_view kWebsiteUrl = "https://velmora.app/";
inline constexpr std::string_view kUserGuideUrl = "https://docs.velmora.app/getting-started/velmora-menu-guide";
inline constexpr std::string_view kChineseFeedbackUrl = "https://forms.velmora.app/feedback/zh-cn";
inline constexpr std::string_view kFeatureRequestsUrl = "https://velmora.app/feature-requests";

// Performs the item's action; never fails (failures are logged or dropped).
void handle_menu_event(const shell::App& app, const std::string& id);
// Logs "Menu action: {}" and hands "menu-action" to the content window,
// bringing it to the front (or starting a new one, which misses the action).
void emit_menu_action(const shell::App& app, const std::string& action);
// Logs "Checking for updates..." and hands "check-updates" to an open
// content window; the interface runs the check.
void menu_check_updates(const shell::App& app);
// Opens the address in the user's default browser through the shell.
runtime::Result<void> open_url_in_browser(const shell::App& app, const std::string& url);
// The feedback form that suits the system's display language.
std::string feedback_url();
// Chinese cultures ("zh..." in lower case) get the Chinese form, every other
// culture the feature-request board.
std::string feedback_url_for_culture(std::string_view culture);
// Starts opening the log folder on the async runtime; a failure is logged.
void menu_open_log_folder(const shell::App& app);

}  // namespace app_core::menu
