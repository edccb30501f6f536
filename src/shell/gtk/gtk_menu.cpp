/*
 * Builds GTK menus from the shell's menu data and routes clicks on their entries to one callback.
 * Both builders create an empty menu shell and let append_items fill it; it recurses into
 * submenus, passing labels through gtk_mnemonic and shortcuts through parse_accelerator. The
 * callback sits in one shared_ptr per built tree, and the signal data of each clickable entry
 * holds a share of it. run_predefined_item stands apart: it works on an id alone, and its result
 * says whether the id belongs to the predefined set.
 */
#include "shell/gtk/gtk_menu.h"

#include <cctype>
#include <memory>
#include <vector>

namespace shell {

bool wants_menu_bar(std::string_view label) {
  if (label == "main") return true;
  // substr clamps on short labels, so "pet" simply fails to match. The size test rejects a bare
  // "main-", which the digit loop would otherwise accept; "main-12" passes and "main-1a" does not.
  if (label.substr(0, 5) != "main-" || label.size() == 5) return false;
  for (char c : label.substr(5))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string gtk_mnemonic(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '&') {
      // Reads pairs from the left, so "R&&&D" becomes "R&_D": the first two make a literal "&",
      // the third marks the mnemonic.
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// Parts before the last must be modifiers, and the last is the key. One unknown modifier discards
// the whole text, so a misspelt shortcut never turns into a shorter one.
Accelerator parse_accelerator(std::string_view text) {
  Accelerator a;
  unsigned mods = 0;
  std::string key;
  std::size_t start = 0;
  // The bound includes size() so that "" and "Ctrl+" get one more pass, which yields an empty key
  // and thus the failure result.
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    // A trailing "+" is the plus key itself ("Ctrl++").
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    std::string lowered;
    for (char c : part) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (plus == std::string_view::npos) {
      // Keeps its original case, because gdk_keyval_from_name distinguishes case: "Home" is a key
      // name, "home" is not.
      key = part;
      break;
    }
    // Command names map to Control as well, so "Cmd+N" and "Ctrl+N" give the same shortcut.
    if (lowered == "cmdorctrl" || lowered == "commandorcontrol" || lowered == "ctrl" || lowered == "control" ||
        lowered == "cmd" || lowered == "command")
      mods |= GDK_CONTROL_MASK;
    else if (lowered == "alt" || lowered == "option")
      mods |= GDK_MOD1_MASK;
    else if (lowered == "shift")
      mods |= GDK_SHIFT_MASK;
    else if (lowered == "super" || lowered == "meta")
      mods |= GDK_SUPER_MASK;
    else
      return {};
    start = plus + 1;
  }
  if (key.empty()) return {};
  guint keyval = 0;
  if (key.size() == 1) {
    // A capital letter does not imply Shift: "Ctrl+I" and "Ctrl+i" are equal, and Shift has to be
    // written as its own part.
    keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
  } else {
    std::string lowered;
    for (char c : key) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "plus") keyval = GDK_KEY_plus;
    else if (lowered == "space") keyval = GDK_KEY_space;
    else if (lowered == "enter" || lowered == "return") keyval = GDK_KEY_Return;
    else if (lowered == "esc" || lowered == "escape") keyval = GDK_KEY_Escape;
    else if (lowered == "delete") keyval = GDK_KEY_Delete;
    else if (lowered == "backspace") keyval = GDK_KEY_BackSpace;
    else if (lowered == "tab") keyval = GDK_KEY_Tab;
    else keyval = gdk_keyval_from_name(key.c_str());  // "F11", "Home", ...
  }
  // gdk_keyval_from_name reports an unknown name as GDK_KEY_VoidSymbol, not 0, hence both tests.
  if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return {};
  a.key = keyval;
  a.mods = static_cast<GdkModifierType>(mods);
  return a;
}

namespace {

// One per clickable entry, owned by its signal connection and deleted when the handler is
// destroyed.
struct Activation {
  MenuItem item;  // without children
  std::shared_ptr<MenuActivate> callback;
};

void append_items(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accels,
                  const std::shared_ptr<MenuActivate>& callback) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_mnemonic(gtk_mnemonic(item.label).c_str());
        GtkWidget* sub = gtk_menu_new();
        if (accels) gtk_menu_set_accel_group(GTK_MENU(sub), accels);
        append_items(GTK_MENU_SHELL(sub), item.items, accels, callback);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_mnemonic(gtk_mnemonic(item.label).c_str());
        // Has to come before the "activate" handler is connected: setting a new state emits that
        // signal, so a checked item would otherwise run the callback while the menu is being
        // built.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::Normal:
        widget = gtk_menu_item_new_with_mnemonic(gtk_mnemonic(item.label).c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check) {
      // The item is copied, so the menu data may go away after building. Its checked flag stays as
      // it was then and does not follow later toggles.
      auto* act = new Activation{item, callback};
      act->item.items.clear();
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            if (*a->callback) (*a->callback)(a->item);
          }),
          act, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
      if (accels && !item.accelerator.empty()) {
        auto acc = parse_accelerator(item.accelerator);
        // A shortcut that could not be parsed has key 0; the entry still works by click.
        if (acc.key) gtk_widget_add_accelerator(widget, "activate", accels, acc.key, acc.mods, GTK_ACCEL_VISIBLE);
      }
    }
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

GtkWidget* build_gtk_menu_bar(const Menu& menu, GtkAccelGroup* accels, MenuActivate on_activate) {
  GtkWidget* bar = gtk_menu_bar_new();
  append_items(GTK_MENU_SHELL(bar), menu.items, accels, std::make_shared<MenuActivate>(std::move(on_activate)));
  return bar;
}

GtkWidget* build_gtk_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accels, MenuActivate on_activate) {
  GtkWidget* menu = gtk_menu_new();
  append_items(GTK_MENU_SHELL(menu), items, accels, std::make_shared<MenuActivate>(std::move(on_activate)));
  return menu;
}

// True means the id carries the prefix, not that something ran: a null view or window, or a name
// not handled here such as "predefined:maximize", also gives true.
bool run_predefined_item(std::string_view id, GtkWidget* window, WebKitWebView* view) {
  constexpr std::string_view prefix = "predefined:";
  if (id.substr(0, prefix.size()) != prefix) return false;
  auto name = id.substr(prefix.size());
  const char* edit = name == "undo"         ? WEBKIT_EDITING_COMMAND_UNDO
                     : name == "redo"       ? WEBKIT_EDITING_COMMAND_REDO
                     : name == "cut"        ? WEBKIT_EDITING_COMMAND_CUT
                     : name == "copy"       ? WEBKIT_EDITING_COMMAND_COPY
                     : name == "paste"      ? WEBKIT_EDITING_COMMAND_PASTE
                     : name == "select_all" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                                            : nullptr;
  if (edit) {
    if (view) webkit_web_view_execute_editing_command(view, edit);
    return true;
  }
  if (!window) return true;
  if (name == "minimize") gtk_window_iconify(GTK_WINDOW(window));
  return true;
}

}  // namespace shell
