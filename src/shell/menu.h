// Native menus and tray icons, as plain data.
//
// The application builds a `Menu` (items with ids, labels, enabled/checked
// flags, accelerators and submenus) and hands it to the shell; a click on an
// item delivers the item's id to the menu-event handler (`App::on_menu_event`),
// or to the tray's own handler for items of a tray menu that has one. Changing
// a menu means building a new one and setting it again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class App;

struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu };
  Kind kind = Kind::Normal;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;     // Check items
  std::string accelerator;  // "CmdOrCtrl+N"; empty: none
  std::vector<MenuItem> items;  // Submenu children

  static MenuItem item(std::string id, std::string label, std::string accelerator = {});
  static MenuItem check(std::string id, std::string label, bool checked);
  static MenuItem separator();
  static MenuItem submenu(std::string label, std::vector<MenuItem> items, std::string id = {});
};

struct Menu {
  std::vector<MenuItem> items;

  // Depth-first search by id through every submenu.
  const MenuItem* find(const std::string& id) const;
  MenuItem* find(const std::string& id);
};

using MenuEventHandler = std::function<void(const App&, const std::string& item_id)>;

struct TrayEvent {
  enum class Kind { Click, DoubleClick };
  enum class Button { Left, Right, Middle };
  std::string tray_id;
  Kind kind = Kind::Click;
  Button button = Button::Left;
};

using TrayEventHandler = std::function<void(const App&, const TrayEvent&)>;

struct TrayConfig {
  std::string id = "main-tray";
  std::string tooltip;
  std::string title;
  std::vector<unsigned char> icon;  // encoded image; empty: the application icon
  std::optional<Menu> menu;
  bool menu_on_left_click = false;
  MenuEventHandler on_menu_event;  // unset: the application's menu handler
  TrayEventHandler on_tray_event;
};

}  // namespace shell
