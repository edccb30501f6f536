// The native menu bar of the content windows, as data for the shell.
//
// The standard build gets seven submenus (File, Edit, View, AI, Tools,
// Window, Help); the local-only build ("co.velmora.local", compared whole)
// gets four (File, Edit, Window, Help). Custom items carry fixed snake_case
// ids that do not depend on the locale; only the labels change with it.
// Builders install nothing and log nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_core/menu/menu_i18n.h"
#include "runtime/result.h"
#include "shell/menu.h"

namespace shell {
class App;
}

namespace app_core::menu {

// The shell's standard edit and window items (undo, redo, cut, copy, paste,
// select all, minimize, maximize) carry this prefix before their name as
// their id, so that a back end can give them their standard behaviour.
inline constexpr std::string_view kPredefinedPrefix = "predefined:";

// The whole bar for the configured identifier, labelled in `locale`.
runtime::Result<shell::Menu> build_app_menu(const shell::App& app, std::string_view locale);
// The Edit submenu; with `find_label`, a separator and the item `find` end it.
runtime::Result<shell::MenuItem> build_edit_submenu(const shell::App& app, const MenuTextTables& tables,
                                                    const std::optional<std::string>& find_label);

}  // namespace app_core::menu
