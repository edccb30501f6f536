// Monitors, placement, window events and the application in front, on a
// real X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_test_support.h"
#include "support/generated_media.h"

// Last: X11 headers define names (None, Status) that clash with others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

using gtk_test::Commands;
using gtk_test::GtkFixture;


// The numbers expected here are the width and height in GTK_TEST_SCREEN, whose default is
// 1280x800x24. A test program that asks for another screen has to change them here, in the screen
// grab and in the bounds checks of the reopening test.
TEST(GtkDesktop, MonitorsComeFromTheDisplay) {
  GtkFixture f;
  auto monitors = f.app().available_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const auto& m = monitors->front();
  EXPECT_EQ(m.position, (shell::PhysicalPosition{0, 0}));
  EXPECT_EQ(m.size, (shell::PhysicalSize{1280, 800}));
  EXPECT_EQ(m.scale_factor, 1.0);
  // No panel on this desktop: the work area is the whole screen.
  EXPECT_EQ(m.work_area, (shell::PhysicalRect{{0, 0}, {1280, 800}}));
  // Two levels: the outer result tells whether the query worked, the inner optional whether the
  // display names a primary monitor. None is accepted, but one that is named must equal the
  // monitor listed above.
  auto primary = f.app().primary_monitor();
  ASSERT_TRUE(primary);
  if (*primary) {
    EXPECT_EQ(**primary, m);
  }
}

// RGB at (x, y) of a screenshot of the whole screen.
std::array<int, 3> pixel_at(const std::string& png, int x, int y) {
  // ffmpeg cuts the picture down to one pixel and writes it as raw rgb24 to its standard output,
  // so a good run gives three bytes: red, green and blue.
  auto run = test_support::run_program({"ffmpeg", "-v", "error", "-i", png, "-vf",
                                        "crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo",
                                        "-pix_fmt", "rgb24", "-"});
  // With no picture, or a point outside it, there are too few bytes. The -1 lies outside the 0 to
  // 255 of a real byte, so the check for red rejects it.
  if (run.out.size() < 3) return {-1, -1, -1};
  // Plain char may be signed; without the casts a full red of 255 would come back as -1.
  return {static_cast<unsigned char>(run.out[0]), static_cast<unsigned char>(run.out[1]),
          static_cast<unsigned char>(run.out[2])};
}

TEST(GtkDesktop, ATransparentUndecoratedWindowShowsItsPageWhereItWasPlaced) {
  // Declared before the application: its window listener writes here until
  // the application is gone.
  std::vector<shell::WindowEvent> events;
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  shell::WindowConfig config;
  config.url = "color.html";
  config.title = "placed";
  config.x = 200;
  config.y = 150;
  config.width = 300;
  config.height = 200;
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.skip_taskbar = true;
  ASSERT_TRUE(f.app().create_window("capsule", config));
  f.app().on_window_event("capsule", [&](const shell::WindowEvent& e) { events.push_back(e); });
  ASSERT_TRUE(f.start_until_ready(commands));

  auto window = *f.app().window("capsule");
  test_support::TempDir shots;
  auto png = (shots.path() / "screen.png").string();
  std::string grabbed;
  // The old picture goes first, so that its existence afterwards speaks for this grab alone.
  // Otherwise a failed run would leave the previous frame behind and it would pass for a new one.
  auto grab = [&] {
    std::filesystem::remove(png);
    grabbed = test_support::run_program({"ffmpeg", "-v", "error", "-f", "x11grab", "-video_size", "1280x800", "-i",
                                         gtk_test::DisplayEnvironment::instance->xvfb_->display(), "-frames:v", "1",
                                         png})
                  .out;
    return std::filesystem::exists(png);
  };
  // The page's red box, 20 px into the window, 100 px wide: the window is
  // on the display, where it was asked to be, and its page is painted.
  auto red = [](std::array<int, 3> rgb) { return rgb[0] > 200 && rgb[1] < 40 && rgb[2] < 40; };
  // The result is not asserted: after a timeout the expectations below say which part failed. The
  // order of the conditions matters too, as ffmpeg runs only once the window is mapped and in
  // place. The point read is 70 px into the window both ways, the middle of a box that spans 20 to
  // 120, so (270, 220) on the screen.
  f.loop_until([&] {
    return gtk_test::shown_on_display("placed") && *window.outer_position() == shell::PhysicalPosition{200, 150} &&
           grab() && red(pixel_at(png, 200 + 70, 150 + 70));
  }, std::chrono::seconds(30));
  EXPECT_EQ(*window.outer_position(), (shell::PhysicalPosition{200, 150}));
  EXPECT_EQ(*window.inner_size(), (shell::PhysicalSize{300, 200}));
  auto monitor = window.current_monitor();
  // First that the query worked, then that it found a monitor under the window.
  ASSERT_TRUE(monitor && *monitor);
  // Reading pixels makes no sense without a picture, so the test stops here and shows what ffmpeg
  // printed.
  ASSERT_TRUE(std::filesystem::exists(png)) << grabbed;
  auto inside = pixel_at(png, 200 + 70, 150 + 70);
  EXPECT_GT(inside[0], 200);
  EXPECT_LT(inside[1], 40);
  EXPECT_LT(inside[2], 40);
  // Beside it the page is transparent: never the web view's white.
  auto beside = pixel_at(png, 200 + 250, 150 + 150);
  // The point (450, 300) is 250 px right and 150 px down in a 300x200 window: still inside it, but
  // past the box. Only near-white is ruled out, because the colour behind the window is not fixed
  // by this test.
  EXPECT_FALSE(beside[0] > 240 && beside[1] > 240 && beside[2] > 240);

  // Moves and resizes come back as window events, in physical pixels.
  events.clear();
  // The list was emptied just before, so events from opening the window cannot stand in for the
  // answers to these two calls.
  ASSERT_TRUE(window.set_position(400, 300));
  ASSERT_TRUE(window.set_size(320, 240));
  ASSERT_TRUE(f.loop_until([&] {
    // Both flags are worked out anew from the whole list on each turn. The two events may come in
    // either order, with intermediate values between them; only one that carries the final numbers
    // counts.
    bool moved = false, resized = false;
    for (const auto& e : events) {
      moved |= e.kind == shell::WindowEvent::Kind::Moved && e.x == 400 && e.y == 300;
      resized |= e.kind == shell::WindowEvent::Kind::Resized && e.width == 320 && e.height == 240;
    }
    return moved && resized;
  }));
}

// The test plays the window manager's part: it writes _NET_ACTIVE_WINDOW on the root window itself
// and then asks the application whose window that is.
TEST(GtkDesktop, TheApplicationInFrontIsTheActiveWindowsClass) {
  GtkFixture f;
  // This is GDK's own connection, borrowed and therefore not closed at the end.
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  ::Window root = DefaultRootWindow(x);
  Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  auto set_active = [&](::Window w) {
    // For format 32 Xlib reads an array of long, whatever the size of long is. A Window is an
    // unsigned long, so its address can be passed as it stands.
    XChangeProperty(x, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
    // Xlib queues requests. XSync sends them and waits until the server has handled them, so the
    // next question sees the new value.
    XSync(x, False);
  };
  // The windows are never mapped; they exist only to carry a class hint. Its two parts differ on
  // purpose in the first probe: the answer must be the class "ProbeApp", not the instance name
  // "probe".
  auto make_window = [&](const char* name, const char* cls) {
    ::Window w = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
    // The struct wants char pointers that are not const, but XSetClassHint only reads the strings,
    // so literals will do.
    XClassHint hint{const_cast<char*>(name), const_cast<char*>(cls)};
    XSetClassHint(x, w, &hint);
    XSync(x, False);
    return w;
  };
  EXPECT_EQ(f.app().frontmost_app_name(), std::nullopt) << "no window manager named an active window";
  ::Window probe = make_window("probe", "ProbeApp");
  set_active(probe);
  EXPECT_EQ(f.app().frontmost_app_name(), "ProbeApp");
  ::Window bare = make_window("", "");
  // A window with an empty class counts as no name, not as an empty one.
  set_active(bare);
  EXPECT_EQ(f.app().frontmost_app_name(), std::nullopt);
  XDestroyWindow(x, probe);
  // The property now holds a stale id. X answers requests about a destroyed window with a
  // BadWindow error, so the lookup has to turn that into "no name" and the program has to keep
  // running.
  set_active(probe);  // a window that is gone
  EXPECT_EQ(f.app().frontmost_app_name(), std::nullopt);
  // The root window belongs to the X server that the whole test program shares. Left in place, the
  // property would reach later tests.
  XDeleteProperty(x, root, active);
  XDestroyWindow(x, bare);
  XSync(x, False);
}

}  // namespace

namespace {

// A missing file reads as empty text. As exceptions are switched off in the parse call, that or
// broken JSON yields a discarded value, for which is_object() is false, so callers need no try
// block.
nlohmann::json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str(), nullptr, false);
}

TEST(GtkDesktop, WindowsReopenWhereTheyWereLeftAndOnAMonitorThatExists) {
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  auto state_file = f.dir.path() / "config" / ".window-state.json";
  // The cases at the end write their own state file under the same relative path. If the folder
  // ever changed, they would pass without being read, so the path is pinned here.
  ASSERT_EQ(f.app().path().app_config_dir().value() / ".window-state.json", state_file);
  ASSERT_TRUE(f.gtk->start());
  shell::WindowConfig config;
  config.url = "menu.html";
  config.x = 100;
  config.y = 80;
  config.width = 400;
  config.height = 300;
  config.title = "reopened";
  // The window opened and on the display at `at`, `size` (as far as it gets
  // there: the checks after it say what went wrong).
  auto placed = [&](const shell::Window& w, shell::PhysicalPosition at, shell::PhysicalSize size) {
    return f.loop_until([&] {
      return gtk_test::shown_on_display("reopened") && *w.outer_position() == at && *w.inner_size() == size;
    }, std::chrono::seconds(10));
  };
  auto open_and_settle = [&](shell::PhysicalPosition at, shell::PhysicalSize size) {
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda that
    // returns a window cannot do.
    EXPECT_TRUE(f.app().create_window("main", config));
    auto w = *f.app().window("main");
    placed(w, at, size);
    return w;
  };

  // No state file exists yet, so the window opens where the config says.
  auto first = open_and_settle({100, 80}, {400, 300});
  ASSERT_TRUE(first.set_position(300, 200));
  ASSERT_TRUE(first.set_size(500, 350));
  // The new place has to arrive before the window is destroyed, as it is what the file is expected
  // to hold.
  placed(first, {300, 200}, {500, 350});
  ASSERT_TRUE(first.destroy());
  // The loop is not turned between destroy() and this read, so the state must be on disk by the
  // time destroy() returns.
  auto saved = read_json(state_file);
  ASSERT_TRUE(saved.is_object()) << "no state file";
  EXPECT_EQ(saved["main"]["x"], 300);
  EXPECT_EQ(saved["main"]["y"], 200);
  EXPECT_EQ(saved["main"]["width"], 500);
  EXPECT_EQ(saved["main"]["height"], 350);
  EXPECT_EQ(saved["main"]["maximized"], false);

  // The config still asks for (100, 80) and 400x300. Opening at (300, 200) with 500x350 shows that
  // the saved state wins over it.
  auto again = open_and_settle({300, 200}, {500, 350});
  EXPECT_EQ(*again.outer_position(), (shell::PhysicalPosition{300, 200}));
  EXPECT_EQ(*again.inner_size(), (shell::PhysicalSize{500, 350}));
  ASSERT_TRUE(again.destroy());

  // Left on a monitor that is not there any more: back onto this one.
  struct Case {
    const char* name;
    std::string text;
  };
  // The first text is valid but far off the screen, the second does not parse, and the third
  // parses with values no window can have: a number beyond any integer type, a string, a negative
  // width and a huge height.
  for (const Case& c : {Case{"off every monitor", R"({"main":{"x":5000,"y":-3000,"width":500,"height":350}})"},
                        Case{"not JSON", "{oops"},
                        Case{"absurd values", R"({"main":{"x":1e300,"y":"a","width":-5,"height":1e9}})"}}) {
    SCOPED_TRACE(c.name);
    GtkFixture g;
    std::filesystem::create_directories(g.dir.path() / "config");
    // The file has to be in place before create_window, which opens the window from it.
    std::ofstream(g.dir.path() / "config" / ".window-state.json") << c.text;
    ASSERT_TRUE(g.app().create_window("main", config));
    g.loop_until([] { return gtk_test::shown_on_display("reopened"); }, std::chrono::seconds(10));
    auto w = *g.app().window("main");
    auto pos = *w.outer_position();
    auto size = *w.inner_size();
    // Only the bounds are checked, not an exact place. A window kept at 500x350, for example, may
    // have x from 0 to 780 and y from 0 to 450.
    EXPECT_GE(pos.x, 0);
    EXPECT_GE(pos.y, 0);
    EXPECT_LE(pos.x + static_cast<int>(size.width), 1280);
    EXPECT_LE(pos.y + static_cast<int>(size.height), 800);
    ASSERT_TRUE(w.destroy());
    // The file is written whole again, valid JSON.
    EXPECT_TRUE(read_json(g.dir.path() / "config" / ".window-state.json").is_object());
  }
}

}  // namespace

namespace {

TEST(GtkDesktop, TheClipboardKeepsTextWhole) {
  GtkFixture f;
  // Plain ASCII, then characters of two and three UTF-8 bytes with a line break and a tab, then
  // the empty string. A length counted in characters instead of bytes would cut the second one
  // short.
  for (const std::string& text : {std::string("plain"), std::string("h\u00e9llo \u65e5\u672c\nline two\ttab"), std::string()}) {
    ASSERT_TRUE(f.app().write_clipboard(text));
    auto back = f.app().read_clipboard();
    // Reading back the empty text must succeed with an empty string; it is not an error.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
  }
}

}  // namespace

namespace {

// The close button asks; the run-event callback may keep the window. The
// desktop's dark preference reaches every window as a theme change.
TEST(GtkDesktop, CloseRequestsCanBePreventedAndThemeChangesArrive) {
  GtkFixture f;
  // Captured by reference: setting it to false later changes the callback's answer without
  // installing another one.
  bool keep = true;
  std::vector<std::pair<std::string, shell::WindowEvent::Kind>> seen;
  std::vector<shell::Theme> themes;
  ASSERT_TRUE(f.gtk->start([&](const shell::App&, const shell::RunEvent& e) {
    if (e.kind != shell::RunEvent::Kind::Window) return;
    seen.emplace_back(e.label, e.window.kind);
    if (e.window.kind == shell::WindowEvent::Kind::CloseRequested && keep) e.window.close.prevent_close();
    if (e.window.kind == shell::WindowEvent::Kind::ThemeChanged) themes.push_back(e.window.theme);
  }));
  shell::WindowConfig config;
  config.url = "menu.html";
  config.title = "closing";
  ASSERT_TRUE(f.app().create_window("main", config));
  ASSERT_TRUE(f.loop_until([] { return gtk_test::shown_on_display("closing"); }, std::chrono::seconds(10)));
  auto has = [&](shell::WindowEvent::Kind kind) {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.first == "main" && s.second == kind; });
  };
  // gtk_window_close acts like a click on the close button and takes effect from the main loop, so
  // each use is followed by turning the loop. The list is the caller's to free, the windows in it
  // are not.
  auto close_button = [&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next)
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), "closing") == 0) gtk_window_close(GTK_WINDOW(it->data));
    g_list_free(all);
  };

  close_button();
  ASSERT_TRUE(f.loop_until([&] { return has(shell::WindowEvent::Kind::CloseRequested); }));
  // The request is seen before any destruction it might lead to. Without draining the loop, the
  // two checks below could pass too early.
  f.drain();  // whatever the close request started has run
  EXPECT_TRUE(f.app().window("main")) << "a prevented close keeps the window";
  EXPECT_FALSE(has(shell::WindowEvent::Kind::Destroyed));

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  ASSERT_TRUE(f.loop_until([&] { return !themes.empty(); }));
  EXPECT_EQ(themes.back(), shell::Theme::Dark);
  // Besides testing the way back, this leaves the process-wide setting off for the tests that
  // follow.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  ASSERT_TRUE(f.loop_until([&] { return themes.size() >= 2; }));
  EXPECT_EQ(themes.back(), shell::Theme::Light);

  keep = false;
  close_button();
  // The wait is for Destroyed, because the list already holds a CloseRequested from the first
  // click.
  ASSERT_TRUE(f.loop_until([&] { return has(shell::WindowEvent::Kind::Destroyed); }));
  EXPECT_FALSE(f.app().window("main"));
}

}  // namespace
