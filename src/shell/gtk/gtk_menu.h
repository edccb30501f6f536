// Menus as GTK widgets: the menu bar of the content windows and the tray's
// menu, built from the shell's menu data.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/menu.h"

namespace shell {

using MenuActivate = std::function<void(const MenuItem&)>;

// Only content windows ("main", "main-<n>") carry a menu bar; capsule, pet,
// waveform, floating-input and sign-in windows get none.
bool wants_menu_bar(std::string_view label);

// "&File" -> "_File", "&&" -> "&", "_" -> "__" (GTK mnemonics).
std::string gtk_mnemonic(std::string_view label);

struct Accelerator {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};
// "CmdOrCtrl+N", "Ctrl+Alt+K", "Ctrl+Shift+I", "F11"; key 0 when not understood.
Accelerator parse_accelerator(std::string_view text);

// A menu bar (accelerators go into `accels`) or a plain menu (`accels` null).
GtkWidget* build_gtk_menu_bar(const Menu& menu, GtkAccelGroup* accels, MenuActivate on_activate);
GtkWidget* build_gtk_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accels, MenuActivate on_activate);

// The shell's standard items ("predefined:copy", "predefined:minimize", ...)
// act on the window and its web view; false for any other id. Zoom
// ("predefined:maximize") is the back end's, which maximises by itself
// where no window manager does.
bool run_predefined_item(std::string_view id, GtkWidget* window, WebKitWebView* view);

}  // namespace shell
