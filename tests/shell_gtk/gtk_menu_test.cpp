// The menu bar of real windows, built from the application's menu data.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_core/menu/app_menu.h"
#include "app_core/menu/menu_actions.h"
#include "gtk_test_support.h"
#include "shell/gtk/gtk_menu.h"
#include "support/generated_media.h"
#include "support/log_capture.h"

// Last: X11 headers define names (None, Status) that clash with others.
#include <gdk/gdkx.h>

namespace {

using gtk_test::Commands;
using gtk_test::GtkFixture;
using nlohmann::ordered_json;


using gtk_test::find_menubar;
using gtk_test::toplevel_titled;

// Compares one level of GTK menu items with the data, submenus included.
void expect_items_match(GtkWidget* shell, const std::vector<shell::MenuItem>& items, GtkAccelGroup* accels,
                        const std::string& path) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  // Checked before the loop, which takes items[i] for each GTK child: with more children than
  // items it would read past the end.
  ASSERT_EQ(g_list_length(children), items.size()) << path;
  std::size_t i = 0;
  for (GList* it = children; it; it = it->next, ++i) {
    const auto& item = items[i];
    GtkWidget* w = GTK_WIDGET(it->data);
    auto where = path + "/" + std::to_string(i);
    // A separator has no label, state or accelerator to compare. The index still moves on, as it
    // is raised in the loop header.
    if (item.kind == shell::MenuItem::Kind::Separator) {
      EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(w)) << where;
      continue;
    }
    ASSERT_TRUE(GTK_IS_MENU_ITEM(w)) << where;
    // The data marks a mnemonic with an ampersand, GTK with an underscore, so the label is
    // converted before it is compared.
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(w)), shell::gtk_mnemonic(item.label)) << where;
    EXPECT_TRUE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(w))) << where;
    EXPECT_EQ(static_cast<bool>(gtk_widget_get_sensitive(w)), item.enabled) << where;
    if (!item.accelerator.empty()) {
      auto acc = shell::parse_accelerator(item.accelerator);
      // Key 0 stands for text that gave no accelerator; looking that up in the group would say
      // nothing about this item.
      ASSERT_NE(acc.key, 0u) << item.accelerator;
      guint n = 0;
      // Only the count is used. The entries this call returns belong to the group and must not be
      // freed.
      gtk_accel_group_query(accels, acc.key, acc.mods, &n);
      EXPECT_GE(n, 1u) << where << " " << item.accelerator;
    }
    if (item.kind == shell::MenuItem::Kind::Submenu) {
      GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
      ASSERT_NE(sub, nullptr) << where;
      // The path grows with each level: "bar/0/2" is the third entry of the first menu. A fatal
      // assertion in there ends only that level, and the loop here goes on with the next item.
      expect_items_match(sub, item.items, accels, where);
    }
  }
  g_list_free(children);
}

TEST(GtkMenu, TheBarMatchesTheDataAndItsAcceleratorsDeliverClicks) {
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  // This closes the circle for the key press below: the handler sends the item's id to the page in
  // "main", the page reports it, and it ends up in the reports of Commands.
  f.app().on_menu_event([](const shell::App& app, const std::string& id) { (void)app.emit_to("main", "menu-action", id); });
  auto menu = app_core::menu::build_app_menu(f.app(), "de");
  ASSERT_TRUE(menu) << menu.error();
  // Set before any window exists, so the windows have to pick up the menu when they are created.
  ASSERT_TRUE(f.app().set_menu(*menu));
  shell::WindowConfig config;
  config.url = "menu.html";
  config.title = "menu main";
  ASSERT_TRUE(f.app().create_window("main", config));
  shell::WindowConfig capsule = config;
  capsule.title = "menu capsule";
  ASSERT_TRUE(f.app().create_window("capsule", capsule));
  ASSERT_TRUE(f.start_until_ready(commands));

  GtkWidget* main = toplevel_titled("menu main");
  ASSERT_NE(main, nullptr);
  GtkWidget* bar = find_menubar(main);
  ASSERT_NE(bar, nullptr);
  // The list belongs to GTK and is not freed. Its first group is the one searched for the
  // accelerators.
  GSList* groups = gtk_accel_groups_from_object(G_OBJECT(main));
  ASSERT_NE(groups, nullptr);
  expect_items_match(bar, menu->items, GTK_ACCEL_GROUP(groups->data), "bar");
  EXPECT_EQ(find_menubar(toplevel_titled("menu capsule")), nullptr) << "only content windows carry the bar";

  // A real key press on the window: Ctrl+N is "new_window".
  ASSERT_TRUE(f.loop_until([] { return gtk_test::shown_on_display("menu main"); }, std::chrono::seconds(10)));
  // The X id exists only once the window has been realized, hence the wait before this line.
  auto xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(main)));
  // On a thread of its own, because running xdotool blocks until it ends, while the GTK loop has
  // to keep turning here to handle focus and key.
  std::thread key([xid] { test_support::run_program({"xdotool", "windowfocus", "--sync", xid, "key", "ctrl+n"}); });
  bool arrived = f.loop_until([&] {
    std::lock_guard lock(commands.mutex);
    return !commands.reports.empty();
  });
  // Joined before the assertion: if that returned early with the thread still joinable, its
  // destructor would end the whole program.
  key.join();
  ASSERT_TRUE(arrived) << "no menu-action arrived";
  std::lock_guard lock(commands.mutex);
  EXPECT_EQ(commands.reports.front(), (ordered_json{{"menu", "new_window"}}));
}

TEST(GtkMenu, HugeMenusAndEmptyLabelsAreBuiltAsGiven) {
  GtkFixture f;
  std::vector<shell::MenuItem> many;
  // Even numbers get labels such as "&Item_0", odd ones an empty label. The underscore is part of
  // the text, and GTK would take it for a mnemonic mark if it were passed on as it is.
  for (int i = 0; i < 10000; ++i) many.push_back(shell::MenuItem::item("i" + std::to_string(i), i % 2 ? "" : "&Item_" + std::to_string(i)));
  // The edge cases of the top level: an empty label, a doubled ampersand, and a menu with nothing
  // but a separator.
  shell::Menu menu{{shell::MenuItem::submenu("", many), shell::MenuItem::submenu("&&Tools", {shell::MenuItem::separator()})}};
  ASSERT_TRUE(f.app().set_menu(menu));
  shell::WindowConfig config;
  config.url = "menu.html";
  config.title = "huge";
  ASSERT_TRUE(f.app().create_window("main", config));
  // The application is not started and the loop not turned in this test, so the bar must be
  // complete when create_window returns.
  GtkWidget* bar = find_menubar(toplevel_titled("huge"));
  ASSERT_NE(bar, nullptr);
  GSList* groups = gtk_accel_groups_from_object(G_OBJECT(toplevel_titled("huge")));
  expect_items_match(bar, menu.items, GTK_ACCEL_GROUP(groups->data), "bar");
  // Setting the data again rebuilds the bar instead of adding a second one.
  ASSERT_TRUE(f.app().set_menu(shell::Menu{{shell::MenuItem::submenu("&File", {shell::MenuItem::item("a", "A")})}}));
  // find_menubar stops at the first bar and would miss a second one. So the count goes over all
  // children of the box that holds it.
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(find_menubar(toplevel_titled("huge")))));
  int bars = 0;
  for (GList* it = children; it; it = it->next) bars += GTK_IS_MENU_BAR(it->data) ? 1 : 0;
  g_list_free(children);
  EXPECT_EQ(bars, 1);
}

}  // namespace

namespace {

// Depth first, the widget itself before its children, and the search ends at the first match. The
// result is borrowed from the widget tree; null means that nothing matched.
template <class Match>
GtkWidget* find_widget(GtkWidget* widget, const Match& match) {
  if (match(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it && !found; it = it->next) found = find_widget(GTK_WIDGET(it->data), match);
  g_list_free(children);
  return found;
}

// With the web inspector allowed, the developer-tools item opens it and a
// second choice closes it; every choice reaches the menu handler, which
// logs it and does not call the inspector missing.
TEST(GtkMenu, DeveloperToolsToggle) {
  // Declared before the fixture, so it is there when the application opens and outlives it.
  test_support::LogCapture log;
  shell::GtkOptions options;
  options.developer_extras = true;
  GtkFixture f(options);
  Commands commands;
  commands.install(f.app());
  f.app().on_menu_event(app_core::menu::handle_menu_event);
  ASSERT_TRUE(f.app().set_menu(shell::Menu{
      {shell::MenuItem::submenu("View", {shell::MenuItem::item("toggle_devtools", "Developer Tools")})}}));
  ASSERT_TRUE(f.open_main_until_ready(commands, "menu.html"));
  // The window was opened without a title of its own, so it is found by the menu bar it carries.
  GtkWidget* main = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it && !main; it = it->next)
    if (find_menubar(GTK_WIDGET(it->data))) main = GTK_WIDGET(it->data);
  g_list_free(all);
  ASSERT_NE(main, nullptr);
  auto* view = WEBKIT_WEB_VIEW(find_widget(main, [](GtkWidget* w) { return WEBKIT_IS_WEB_VIEW(w); }));
  ASSERT_NE(view, nullptr);
  GtkWidget* bar = find_menubar(main);
  GtkWidget* item = nullptr;
  GList* top = gtk_container_get_children(GTK_CONTAINER(bar));
  GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
  // Frees the list alone; the menu and its items stay with the bar.
  g_list_free(top);
  GList* entries = gtk_container_get_children(GTK_CONTAINER(sub));
  item = GTK_WIDGET(entries->data);
  g_list_free(entries);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a web view only while it is open, so null means closed.
  auto open = [&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; };
  ASSERT_FALSE(open());
  // Two full rounds, so that opening again after a close is covered as well.
  for (bool want_open : {true, false, true, false}) {
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    EXPECT_TRUE(f.loop_until([&] { return open() == want_open; }, std::chrono::seconds(30)))
        << (want_open ? "the inspector did not open" : "the inspector did not close");
  }
  const std::string text = log.text();
  std::size_t logged = 0;
  // The line break in the search text keeps a longer id with the same beginning from counting.
  // Going on from at + 1 skips the match just found.
  for (auto at = text.find("Menu event: toggle_devtools\n"); at != std::string::npos;
       at = text.find("Menu event: toggle_devtools\n", at + 1))
    ++logged;
  // One line for each of the four activations, closing ones included.
  EXPECT_EQ(logged, 4u) << text;
  EXPECT_EQ(text.find("not available"), std::string::npos) << text;
}

}  // namespace
