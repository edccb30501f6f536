// The notification-area icon "main-tray" and its menu, as data for the shell.
//
// `create_tray` makes the icon once at start; the menu is rebuilt (and the
// new one replaces the old) when the interface changes the menu language or
// window `main` reports a change between light and dark theme. The menu has
// three variants chosen by the identifier: the local build ("co.velmora.local")
// gets four items, "app.lumadesk.desktop" a Quick Chat item in front of the
// full menu, every other identifier the full menu.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "shell/menu.h"

namespace shell {
class App;
}

namespace app_core::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kQuickChatIdentifier = "app.lumadesk.desktop";

// The tray's remembered language and theme (process-wide, behind a lock).
struct TrayMenuSnapshot {
  std::optional<std::string> locale;  // set only by the interface's choice
  bool is_dark = false;
};
TrayMenuSnapshot tray_menu_state();
// Back to the start values, for tests.
void reset_tray_menu_state_for_tests();

// The menu of the build's variant, labelled in `locale`.
shell::Menu tray_menu(const shell::App& app, std::string_view locale);
// Creates the icon with its menu and handlers; the shell's error on failure.
runtime::Result<void> create_tray(const shell::App& app);
// Builds the menu and gives it to the existing icon; no icon: success.
runtime::Result<void> build_tray_menu(const shell::App& app, std::string_view locale);
// Rebuilds only when the dark flag changes; the stored locale, or the
// system's, labels the new menu.
runtime::Result<void> refresh_tray_for_theme(const shell::App& app, bool is_dark);
// Stores the locale and always rebuilds.
runtime::Result<void> refresh_tray_for_locale(const shell::App& app, std::string_view locale);

// command: set_native_menu_locale (argument "locale"). Rebuilds and installs
// the menu bar, then the tray menu, in the normalised locale; the first
// failure is answered and nothing after it is tried.
runtime::Result<void> set_native_menu_locale(const shell::App& app, const std::string& locale);
// command: show_main_window. The tray's own show action; never fails.
void show_main_window(const shell::App& app);

}  // namespace app_core::tray
