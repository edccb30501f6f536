/*
 * Builds the menu bar as a tree of plain items from short lists of rows. The configured identifier
 * picks one of two layouts, and each list becomes a submenu whose labels come from the locale's
 * text tables. Two items do not fit a row, Find and About, because their labels are worked out
 * beforehand; they are appended to finished submenus. A click comes back as the item's id, so a
 * custom id changed or added here needs the same change in `kActions` of menu_actions.cpp, or the
 * click is just logged as unhandled.
 */
#include "app_core/menu/app_menu.h"

#include <vector>

#include "app_core/app_brand.h"
#include "shell/app.h"

namespace app_core::menu {
namespace {

enum class Kind { Custom, Predefined, Separator };

// One row of a submenu: the label is `key`'s text, with the mnemonic
// `letter` (0: plain) and "..." when `ellipsis`.
struct Row {
  // Rows are filled by position, so the order of these fields is part of every list below; a new
  // field belongs at the end, with a default.
  Kind kind = Kind::Custom;
  // Kept apart from `key` because the two can differ: the id `preferences` shows the text
  // `settings`, and `open_log_folder` shows `view_logs`.
  const char* id = "";
  const char* key = "";
  char letter = 0;
  bool ellipsis = false;
  const char* accelerator = "";
};

constexpr Row sep() { return Row{Kind::Separator}; }
// `name` is given without the prefix, which `entry` puts in front: "undo" becomes
// "predefined:undo".
constexpr Row predefined(const char* name, const char* key) { return Row{Kind::Predefined, name, key}; }

// Rows with an ellipsis leave the whole label to `menu_text_with_mnemonic`. The others take the
// plain text and have the letter inserted, unless it is 0.
std::string label_of(const MenuTextTables& tables, const Row& row) {
  if (row.ellipsis) return menu_text_with_mnemonic(tables, row.key, static_cast<unsigned char>(row.letter));
  std::string text(menu_text(tables, row.key));
  if (row.letter == 0) return text;
  return insert_menu_mnemonic(text, static_cast<unsigned char>(row.letter));
}

shell::MenuItem entry(const MenuTextTables& tables, const Row& row) {
  switch (row.kind) {
    case Kind::Separator:
      return shell::MenuItem::separator();
    // Any letter, ellipsis or accelerator set on a predefined row would be ignored here.
    case Kind::Predefined:
      // Predefined items take the plain label of their key.
      return shell::MenuItem::item(std::string(kPredefinedPrefix) + row.id, std::string(menu_text(tables, row.key)));
    case Kind::Custom:
      break;
  }
  return shell::MenuItem::item(row.id, label_of(tables, row), row.accelerator);
}

// The title is labelled like a custom row, so it follows the same mnemonic rule; a `letter` of 0
// leaves it plain. Items appear in the order of `rows`.
shell::MenuItem submenu(const MenuTextTables& tables, const char* title_key, char letter,
                        std::initializer_list<Row> rows) {
  std::vector<shell::MenuItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) items.push_back(entry(tables, row));
  return shell::MenuItem::submenu(label_of(tables, Row{Kind::Custom, "", title_key, letter}), std::move(items));
}

// Its custom ids also occur in the standard bar, so the click handler needs no cases for this
// build. Shortcuts may differ: here `open_file` and `preferences` have one, there they do not.
std::vector<shell::MenuItem> local_menu(const shell::App& app, const MenuTextTables& tables) {
  std::vector<shell::MenuItem> bar;
  bar.push_back(submenu(tables, "menu_file", 'F',
                        {{Kind::Custom, "open_file", "open_file", 'O', true, "CmdOrCtrl+O"},
                         sep(),
                         {Kind::Custom, "preferences", "settings", 'P', true, "CmdOrCtrl+,"},
                         sep(),
                         {Kind::Custom, "exit", "exit", 'X'}}));
  // Dereferenced unchecked because `build_edit_submenu` has no failing path; if it gains one, both
  // callers need a check. Without a label, this build's Edit menu has no Find item.
  bar.push_back(*build_edit_submenu(app, tables, std::nullopt));
  bar.push_back(submenu(tables, "menu_window", 0, {predefined("minimize", "minimize")}));
  bar.push_back(submenu(tables, "menu_help", 0,
                        {{Kind::Custom, "open_log_folder", "view_logs"},
                         sep(),
                         {Kind::Custom, "toggle_devtools", "devtools", 0, false, "Ctrl+Shift+I"}}));
  return bar;
}

std::vector<shell::MenuItem> standard_menu(const shell::App& app, const MenuTextTables& tables) {
  const std::string brand = app_config::app_brand_name(app.config().identifier);
  std::vector<shell::MenuItem> bar;
  // Mnemonic letters are distinct within each submenu, and across the titles of this bar, so that
  // one key picks one item. `new_window` has none here, as N belongs to `new_project`. Check the
  // neighbours before giving a row a letter.
  bar.push_back(submenu(tables, "menu_file", 'F',
                        {{Kind::Custom, "new_window", "new_window", 0, false, "CmdOrCtrl+N"},
                         sep(),
                         {Kind::Custom, "new_project", "new_project", 'N'},
                         {Kind::Custom, "open_file", "open_file", 'O', true},
                         {Kind::Custom, "open_folder", "open_folder", 'D', true},
                         sep(),
                         {Kind::Custom, "import_video", "import_video", 'V'},
                         {Kind::Custom, "import_audio", "import_audio", 'A'},
                         sep(),
                         {Kind::Custom, "preferences", "settings", 'P', true},
                         sep(),
                         {Kind::Custom, "exit", "exit", 'X'}}));
  bar.push_back(*build_edit_submenu(app, tables, menu_text_with_mnemonic(tables, "find", 'F')));
  bar.push_back(submenu(tables, "menu_view", 'V',
                        {{Kind::Custom, "toggle_fullscreen", "toggle_fullscreen", 'F'},
                         sep(),
                         {Kind::Custom, "zoom_in", "zoom_in", 'I', false, "CmdOrCtrl+="},
                         {Kind::Custom, "zoom_out", "zoom_out", 'O', false, "CmdOrCtrl+-"},
                         {Kind::Custom, "zoom_reset", "zoom_reset", 'R', false, "CmdOrCtrl+0"}}));
  // The handler treats these rows in two ways: the first three are Reveal actions, while
  // `quick_summary` and `batch_process` do nothing when no content window is open.
  bar.push_back(submenu(tables, "menu_ai", 'A',
                        {{Kind::Custom, "global_search", "global_search", 'S', false, "Ctrl+Alt+K"},
                         {Kind::Custom, "quick_add", "quick_add", 'A', false, "Ctrl+Alt+J"},
                         {Kind::Custom, "flash_capsule", "flash_capsule", 'C', false, "Ctrl+Alt+R"},
                         sep(),
                         {Kind::Custom, "quick_summary", "quick_summary", 'Q'},
                         {Kind::Custom, "batch_process", "batch_process", 'B'}}));
  bar.push_back(submenu(tables, "menu_tools", 'T',
                        {{Kind::Custom, "audio_extract", "audio_extract", 'A'},
                         {Kind::Custom, "video_compress", "video_compress", 'V'},
                         {Kind::Custom, "subtitle_burn", "subtitle_burn", 'S'}}));
  // `new_window` is listed under File too; both rows share one id and so run the same action.
  bar.push_back(submenu(tables, "menu_window", 'W',
                        {{Kind::Custom, "new_window", "new_window"},
                         sep(),
                         predefined("minimize", "minimize"),
                         predefined("maximize", "maximize")}));
  // Held in a variable because About is still to be added; the separator that ends the list
  // divides it from the rest.
  auto help = submenu(tables, "menu_help", 'H',
                      {{Kind::Custom, "user_guide", "user_guide", 'G'},
                       {Kind::Custom, "keyboard_shortcuts", "keyboard_shortcuts", 'K'},
                       sep(),
                       {Kind::Custom, "switch_route", "switch_route", 'R', true},
                       {Kind::Custom, "open_log_folder", "view_logs", 'L'},
                       {Kind::Custom, "clear_cache", "clear_cache", 'C'},
                       {Kind::Custom, "toggle_devtools", "devtools", 0, false, "Ctrl+Shift+I"},
                       sep(),
                       {Kind::Custom, "check_updates", "check_updates", 'U'},
                       {Kind::Custom, "feedback", "feedback", 'F'},
                       {Kind::Custom, "visit_website", "visit_website", 'W'},
                       sep()});
  // The About label carries the brand name.
  help.items.push_back(
      shell::MenuItem::item("about", insert_menu_mnemonic(menu_text_with_arg(tables, "about", brand), 'A')));
  // Moved into the bar last, since an item added to `help` after this would not be shown.
  bar.push_back(std::move(help));
  return bar;
}

}  // namespace

runtime::Result<shell::MenuItem> build_edit_submenu(const shell::App&, const MenuTextTables& tables,
                                                    const std::optional<std::string>& find_label) {
  // These ids have no entry in `kActions`: their effect has to come from the back end, not from
  // `handle_menu_event`.
  auto edit = submenu(tables, "menu_edit", 'E',
                      {predefined("undo", "undo"), predefined("redo", "redo"), sep(), predefined("cut", "cut"),
                       predefined("copy", "copy"), predefined("paste", "paste"),
                       predefined("select_all", "select_all")});
  // The label is used as it is, so the caller adds any mnemonic. `find` has no prefix: it is an
  // ordinary action for the click handler.
  if (find_label) {
    edit.items.push_back(shell::MenuItem::separator());
    edit.items.push_back(shell::MenuItem::item("find", *find_label));
  }
  return edit;
}

runtime::Result<shell::Menu> build_app_menu(const shell::App& app, std::string_view locale) {
  const auto tables = menu_locale_tables(locale);
  shell::Menu bar;
  // Any identifier other than the local one, an unknown one included, gets the standard bar.
  bar.items = app.config().identifier == app_config::kLocalIdentifier ? local_menu(app, tables)
                                                                      : standard_menu(app, tables);
  return bar;
}

}  // namespace app_core::menu
