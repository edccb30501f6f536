// The tray icon as a StatusNotifier item, read over a private session bus the
// way a panel reads it (com.canonical.dbusmenu).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "app_core/lib/run_events.h"
#include "app_core/tray/tray.h"
#include "gtk_test_support.h"
#include "platform/folders.h"

namespace {

using gtk_test::Commands;
using gtk_test::GtkFixture;
using nlohmann::ordered_json;


// One D-Bus call to ourselves, answered while the loop turns.
GVariant* call(GtkFixture& f, const char* path, const char* interface, const char* method, GVariant* args,
               const GVariantType* reply_type) {
  // GIO hands out one shared session connection per process. The call is addressed to that
  // connection's own unique name, so it can reach only objects this process exports on it, and the
  // unref at the end drops just this function's reference.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The callback writes into this struct on the stack, so the function must not return before the
  // callback has run.
  struct Pending {
    GVariant* reply = nullptr;
    bool done = false;
  } pending;
  // The call has to be asynchronous: the objects it asks are served by this process, and a
  // blocking call would stop the very loop that must answer it. Its limit of 10000 ms is shorter
  // than the 30 seconds waited below, so a call nobody answers ends with an error while `pending`
  // is still there.
  g_dbus_connection_call(
      bus, g_dbus_connection_get_unique_name(bus), path, interface, method, args, reply_type,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // A D-Bus error, a time-out or a reply of another type than `reply_type` gives null here
        // and the reason is dropped. A reply that is not null belongs to the caller, who must
        // unref it.
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        p->done = true;
      },
      &pending);
  f.loop_until([&] { return pending.done; }, std::chrono::seconds(30));
  g_object_unref(bus);
  return pending.reply;
}

// The object paths under `path` that carry `suffix`, depth first.
void find_paths(GtkFixture& f, const std::string& path, const std::string& suffix, std::vector<std::string>& out) {
  // D-Bus has no call that lists a whole tree, so each object is introspected for the names of its
  // children and the search goes down one level at a time.
  GVariant* reply = call(f, path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                         G_VARIANT_TYPE("(s)"));
  // An object that does not answer ends only its own branch; what was found before stays in `out`.
  if (!reply) return;
  const char* xml = nullptr;
  // With `&s` the text still belongs to the reply, so it must be parsed before the reply is
  // released.
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_variant_unref(reply);
  if (!node) return;
  // The length is compared first because the subtraction would wrap around for a path shorter than
  // the suffix. For "/a/Menu" and "/Menu" the comparison starts at 7 - 5 = 2 and matches.
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    out.push_back(path);
  // The child list is null when there are no children and otherwise ends with a null entry. Child
  // names are relative: the root is taken as an empty string, so that "org" below "/" becomes
  // "/org" and not "//org", which is no valid object path.
  for (int i = 0; node->nodes && node->nodes[i]; ++i)
    find_paths(f, (path == "/" ? "" : path) + "/" + node->nodes[i]->path, suffix, out);
  g_dbus_node_info_unref(node);
}

// One labelled menu item as the bus shows it. The id is the number the menu protocol uses in its
// calls, not the text id the test gives the item.
struct Entry {
  int id;
  std::string label;
};

// Reads one node of the layout, made of an id, its properties and its children, and then each
// child the same way. Parents come before their children, so entries keep the order of the menu.
void collect(GVariant* layout, std::vector<Entry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The `@` forms hand out new references to the properties and the children, which is why both
  // are released at the end.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  const char* label = nullptr;
  // A node without a label, such as a separator, adds no entry, but its children are still
  // visited. The label is borrowed from `props` and is copied into the entry before `props` is
  // released.
  if (g_variant_lookup(props, "label", "&s", &label)) out.push_back({id, label});
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // Each child arrives wrapped in a variant. The iterator unwraps it and gives a new reference
  // every time, so it is released once per turn.
  while (g_variant_iter_next(&iter, "v", &child)) {
    collect(child, out);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// The entries of the one tray menu on the bus as a panel reads them (a
// rebuilt menu's items get new ids); `path` gets the menu's object path.
std::vector<Entry> tray_menu_entries(GtkFixture& f, std::string* path = nullptr) {
  std::vector<std::string> menus;
  // The menu may show up on the bus some time after the tray is made, so the whole tree is
  // searched again until something matches. The list is emptied first because `find_paths` only
  // appends, and a second pass would otherwise count the same menu twice.
  f.loop_until([&] {
    menus.clear();
    find_paths(f, "/", "/Menu", menus);
    return !menus.empty();
  }, std::chrono::seconds(30));
  // With no menu, or with more than one, there is no telling which to read. The result is empty
  // and `path` stays untouched, so a caller can see the failure from a path that is still empty.
  if (menus.size() != 1) return {};
  // Parent 0 is the root of the menu, depth -1 asks for all levels, and the empty list of names
  // asks for every property.
  GVariant* layout = call(f, menus[0].c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                          G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!layout) return {};
  // Child 0 of the reply is the layout's revision number; the root node is child 1.
  GVariant* root = g_variant_get_child_value(layout, 1);
  std::vector<Entry> entries;
  collect(root, entries);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (path) *path = menus[0];
  return entries;
}

// The ids alone, to tell a rebuilt menu from the old one when the labels may be the same. Empty
// when the menu could not be read.
std::vector<int> tray_item_ids(GtkFixture& f) {
  std::vector<int> ids;
  for (const auto& e : tray_menu_entries(f)) ids.push_back(e.id);
  return ids;
}

// A PNG of 16 by 16 pixels in one opaque colour. Its width sets it apart from the 2 by 2 icons
// used elsewhere in these tests.
std::vector<unsigned char> png_bytes() {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  // The colour is given as RGBA, so the last byte, 0xff, makes it opaque.
  gdk_pixbuf_fill(pix, 0x3366ffff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pix, &buffer, &size, "png", nullptr, nullptr);
  // PNG data holds zero bytes, so the copy goes by `size` and not by a terminator.
  std::vector<unsigned char> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pix);
  return out;
}

// Follows a click all the way round: a bus event to the menu, the tray's handler, an event to the
// page, and the page's command back into `commands`.
TEST(GtkTray, ItsMenuIsReadOverTheBusAndActivatingAnItemDeliversIt) {
  struct Case {
    const char* name;
    bool writable_folder;
  };
  // In the second case a plain file sits where the folder should be, so no picture can be written
  // there. The menu must work all the same.
  for (const Case& c : {Case{"icon written", true}, Case{"icon folder is a file", false}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir place;
    shell::GtkOptions options;
    options.tray_folder = (place.path() / "tray").string();
    if (!c.writable_folder) std::ofstream(options.tray_folder) << "not a folder";
    else std::filesystem::create_directories(options.tray_folder);
    GtkFixture f(options);
    Commands commands;
    commands.install(f.app());
    ASSERT_TRUE(f.open_main_until_ready(commands, "menu.html"));

    // The menu holds four items, one of them a separator; the bus is expected to show three labels
    // in the same order.
    shell::TrayConfig tray;
    tray.id = "main-tray";
    tray.title = "Velmora";
    tray.icon = png_bytes();
    tray.menu = shell::Menu{{shell::MenuItem::item("show", "Show window"), shell::MenuItem::separator(),
                             shell::MenuItem::item("upload", "Upload a file"),
                             shell::MenuItem::item("quit", "Quit")}};
    tray.on_menu_event = [](const shell::App& app, const std::string& id) {
      (void)app.emit_to("main", "tray-action", id);
    };
    ASSERT_TRUE(f.app().create_tray(tray));
    if (c.writable_folder) {
      EXPECT_TRUE(std::filesystem::is_regular_file(options.tray_folder + "/main-tray.png"));
    }

    std::string menu;
    std::vector<Entry> entries = tray_menu_entries(f, &menu);
    ASSERT_FALSE(menu.empty()) << "no tray menu on the bus";
    std::vector<std::string> labels;
    for (const auto& e : entries) labels.push_back(e.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Show window", "Upload a file", "Quit"}));

    // The bus knows items by number only, so the item to click is looked up by its label.
    auto upload = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.label == "Upload a file"; });
    ASSERT_NE(upload, entries.end());
    // The arguments are the item's id, the kind of event, a data value and a time stamp. A null
    // reply is not checked here, since the report awaited below is what proves the click arrived.
    GVariant* done = call(f, menu.c_str(), "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", upload->id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (done) g_variant_unref(done);
    // The lock is taken anew for each check and let go between them, so a command can add its
    // report while the loop turns.
    ASSERT_TRUE(f.loop_until([&] {
      std::lock_guard lock(commands.mutex);
      return !commands.reports.empty();
    })) << "no tray-action arrived";
    // Declared after the fixture and `commands`, so it is released before either of them is
    // destroyed at the end of the turn.
    std::lock_guard lock(commands.mutex);
    EXPECT_EQ(commands.reports.front(), (ordered_json{{"tray", "upload"}}));
    f.app().remove_tray("main-tray");

    // A tray without a picture of its own shows the application's icon.
    if (!c.writable_folder) continue;
    // Two by two pixels of four bytes each make the 16 bytes.
    shell::WindowIcon icon{2, 2, std::vector<std::uint8_t>(16, 0x80)};
    ASSERT_TRUE(f.app().set_window_icon(icon));
    shell::TrayConfig plain;
    plain.id = "plain-tray";
    ASSERT_TRUE(f.app().create_tray(plain));
    // The picture is read back from disk: a width of 2 shows it came from the window icon and not
    // from the 16 pixel picture of the first tray.
    GdkPixbuf* written = gdk_pixbuf_new_from_file((options.tray_folder + "/plain-tray.png").c_str(), nullptr);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(written), 2);
    g_object_unref(written);
    f.app().remove_tray("plain-tray");
  }
}

// StatusNotifier items have no tooltip text: the title panels show carries
// the tray's tooltip when the tray names no title of its own.
TEST(GtkTray, TheTitlePanelsShowIsTheTitleElseTheTooltip) {
  struct Case {
    const char* id;
    const char* title;
    const char* tooltip;
    const char* shown;
  };
  GtkFixture f;
  ASSERT_TRUE(f.gtk->start());
  for (const Case& c : {Case{"titled-tray", "Own title", "A tooltip", "Own title"},
                        Case{"brand-tray", "", "Velmora - tagline", "Velmora - tagline"}}) {
    SCOPED_TRACE(c.id);
    shell::TrayConfig tray;
    tray.id = c.id;
    tray.title = c.title;
    tray.tooltip = c.tooltip;
    tray.icon = png_bytes();
    ASSERT_TRUE(f.app().create_tray(tray));
    std::string suffix = c.id;
    // A D-Bus object path may not contain a hyphen, so the item for "titled-tray" is looked for
    // under "titled_tray".
    std::replace(suffix.begin(), suffix.end(), '-', '_');
    std::vector<std::string> items;
    f.loop_until([&] {
      items.clear();
      find_paths(f, "/org/ayatana/NotificationItem", suffix, items);
      return !items.empty();
    }, std::chrono::seconds(30));
    // Each turn removes its tray at the end, and the two suffixes differ, so exactly one object
    // may match.
    ASSERT_EQ(items.size(), 1u);
    GVariant* reply = call(f, items[0].c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), G_VARIANT_TYPE("(v)"));
    ASSERT_NE(reply, nullptr);
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The string belongs to `value` and must be compared before that is released.
    EXPECT_STREQ(g_variant_get_string(value, nullptr), c.shown);
    g_variant_unref(value);
    g_variant_unref(reply);
    f.app().remove_tray(c.id);
  }
  // A clean exit, so the tray's folder goes with the run.
  f.app().exit(0);
  ASSERT_TRUE(f.loop_until([&] { return f.gtk->exit_code().has_value(); }));
  f.drain();
}

// A clean exit leaves no tray picture behind: the private folder in the
// user's runtime folder goes with it, a folder the options name stays. A
// runtime folder that others may write is passed over for the private one
// the single-instance socket falls back to.
TEST(GtkTray, ACleanExitRemovesTheTrayPictures) {
  enum class Place { Runtime, SharedRuntime, Named };
  for (const Place where : {Place::Runtime, Place::SharedRuntime, Place::Named}) {
    SCOPED_TRACE(static_cast<int>(where));
    test_support::TempDir place;
    shell::GtkOptions options;
    shell::AppConfig config;
    // The process id keeps runs at the same time from sharing a folder.
    config.identifier = "co.velmora.tray-exit-" + std::to_string(::getpid());
    const std::filesystem::path shared = place.path() / "run";
    // The mode is set by a separate chmod because the umask would otherwise take the write bits
    // for others away, and this folder would not be the shared one the case needs.
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    // Set in one case only, and the optional gives the old value back at the end of each turn. It
    // must be in place before the runtime folder is asked for below.
    std::optional<test_support::ScopedEnv> runtime_env;
    if (where == Place::SharedRuntime) runtime_env.emplace("XDG_RUNTIME_DIR", shared.string());
    if (where == Place::Named) {
      options.tray_folder = (place.path() / "tray").string();
      std::filesystem::create_directories(options.tray_folder);
    }
    auto runtime = platform::user_runtime_dir(config.identifier);
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_NE(*runtime, shared);
    // Where the picture is expected: in the named folder itself, or in a folder called after the
    // identifier below the runtime folder.
    const std::filesystem::path folder = where == Place::Named ? std::filesystem::path(options.tray_folder)
                                                               : *runtime / (config.identifier + "-tray");
    GtkFixture f(options, config);
    ASSERT_TRUE(f.gtk->start());
    shell::TrayConfig tray;
    tray.id = "main-tray";
    tray.icon = png_bytes();
    ASSERT_TRUE(f.app().create_tray(tray));
    ASSERT_TRUE(std::filesystem::is_regular_file(folder / "main-tray.png"));
    EXPECT_FALSE(std::filesystem::exists(shared / (config.identifier + "-tray")));
    f.app().exit(0);
    ASSERT_TRUE(f.loop_until([&] { return f.gtk->exit_code().has_value(); }));
    f.drain();
    EXPECT_FALSE(std::filesystem::exists(folder / "main-tray.png"));
    // The picture goes in all three cases, but only the folder named in the options is still there
    // afterwards.
    EXPECT_EQ(std::filesystem::exists(folder), where == Place::Named);
    // The fallback folder in the temporary folder, when one was made.
    if (runtime->filename() == config.identifier + "-" + std::to_string(::geteuid())) std::filesystem::remove(*runtime);
  }
}

// Links the user left in the runtime folder, at the tray folder's name or at
// a picture's: the picture is written to no file they lead to and removed
// through none of them at exit; a link at the folder's name means no picture.
TEST(GtkTray, ThePicturesAreWrittenAndRemovedThroughNoLink) {
  enum class Link { AtThePicture, AtTheFolder };
  for (const Link link : {Link::AtThePicture, Link::AtTheFolder}) {
    SCOPED_TRACE(static_cast<int>(link));
    test_support::TempDir place;
    shell::AppConfig config;
    config.identifier = "co.velmora.tray-links-" + std::to_string(::getpid());
    const std::filesystem::path run = place.path() / "run";
    const std::filesystem::path elsewhere = place.path() / "elsewhere";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(elsewhere);
    ::chmod(run.c_str(), 0700);
    test_support::ScopedEnv runtime_env("XDG_RUNTIME_DIR", run.string());
    const std::filesystem::path folder = run / (config.identifier + "-tray");
    // It bears the picture's own file name, so in both cases "main-tray.png" below the tray folder
    // leads to this file, and a write or removal through a link would show in its content.
    const std::filesystem::path precious = elsewhere / "main-tray.png";
    test_support::write_file(precious, "precious");
    if (link == Link::AtThePicture) {
      std::filesystem::create_directories(folder);
      std::filesystem::create_symlink(precious, folder / "main-tray.png");
    } else {
      std::filesystem::create_directory_symlink(elsewhere, folder);
    }
    GtkFixture f(shell::GtkOptions{}, config);
    ASSERT_TRUE(f.gtk->start());
    shell::TrayConfig tray;
    tray.id = "main-tray";
    tray.icon = png_bytes();
    // Creating the tray must succeed in both cases, even where the linked folder means it gets no
    // picture.
    ASSERT_TRUE(f.app().create_tray(tray));
    EXPECT_EQ(test_support::read_file(precious), "precious");
    if (link == Link::AtThePicture) {
      // The link has been replaced by a real file, so the picture exists and the link's target
      // kept its content.
      EXPECT_FALSE(std::filesystem::is_symlink(folder / "main-tray.png"));
      EXPECT_TRUE(std::filesystem::is_regular_file(folder / "main-tray.png"));
    }
    f.app().exit(0);
    ASSERT_TRUE(f.loop_until([&] { return f.gtk->exit_code().has_value(); }));
    f.drain();
    EXPECT_EQ(test_support::read_file(precious), "precious");
    if (link == Link::AtTheFolder) EXPECT_TRUE(std::filesystem::is_symlink(folder)) << "the user's link stays";
    else EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string, which is why the caller checks the first
// reading for being empty before comparing later ones with it.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Changes a setting shared by the whole process, so a test that uses it has to set it back for
// those that run after it.
void prefer_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace

// The application's tray as it runs: created while the desktop is dark, it
// takes the theme of window `main`; each later change of the desktop's theme
// reaches the tray through `main` and rebuilds the menu, and the picture stays
// the build's icon in both themes.
TEST(GtkTray, TheApplicationsTrayFollowsTheThemeOfWindowMainAndKeepsTheBuildsIcon) {
  // The tray's menu state outlives a single test, so what an earlier one left must not count here.
  app_core::tray::reset_tray_menu_state_for_tests();
  test_support::TempDir place;
  shell::GtkOptions options;
  options.tray_folder = (place.path() / "tray").string();
  std::filesystem::create_directories(options.tray_folder);
  shell::AppConfig config;
  config.identifier = "co.velmora.local";
  config.default_window_icon = shell::WindowIcon{2, 2, std::vector<std::uint8_t>(16, 0x80)};
  GtkFixture f(options, config);
  prefer_dark(true);
  Commands commands;
  commands.install(f.app());
  shell::WindowConfig main;
  main.url = "menu.html";
  ASSERT_TRUE(f.app().create_window("main", main));
  ASSERT_TRUE(f.gtk->start(app_core::on_run_event));
  ASSERT_TRUE(f.loop_until([&] {
    std::lock_guard lock(commands.mutex);
    return commands.ready;
  }));

  ASSERT_TRUE(app_core::tray::create_tray(f.app()));
  EXPECT_TRUE(app_core::tray::tray_menu_state().is_dark) << "the theme of window `main` at creation";
  const auto icon_file = std::filesystem::path(options.tray_folder) / "main-tray.png";
  const std::string icon = file_bytes(icon_file);
  ASSERT_FALSE(icon.empty());
  auto ids = tray_item_ids(f);
  // Only labelled items are counted, as separators give no entry.
  ASSERT_EQ(ids.size(), 4u) << "the local build's four items";

  // The tray starts dark, so light comes first: each step is then a real change. Starting with
  // dark would change nothing, and the wait for new ids would run out.
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "to dark" : "to light");
    prefer_dark(dark);
    ASSERT_TRUE(f.loop_until([&] { return app_core::tray::tray_menu_state().is_dark == dark; }));
    std::vector<int> rebuilt;
    // The flag can change before the new menu is on the bus, and a reading may catch it half
    // built. Only four items with ids unlike the last ones count as rebuilt.
    ASSERT_TRUE(f.loop_until([&] {
      rebuilt = tray_item_ids(f);
      return rebuilt.size() == 4u && rebuilt != ids;
    }, std::chrono::seconds(30))) << "the menu was not rebuilt";
    // The next turn must differ from this menu, not from the first one.
    ids = rebuilt;
    EXPECT_EQ(file_bytes(icon_file), icon) << "the tray keeps the build's icon";
  }
  prefer_dark(false);
  f.app().remove_tray("main-tray");
}
