// Where the real program's windows open and come back: on three monitors at
// scale 1 and 2 each window on the monitor its place names; a window
// restored from maximised with its frame on the screen whenever the window
// manager came; the windows the application places back where the user
// left them, after a restart too, and a save through a linked state file
// keeping the target's mode.
#define GTK_TEST_SCREEN "1600x1000x24"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "gtk_test_support.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace gtk_test;
using Json = nlohmann::json;
using Screen = gtk_test::Screen;

constexpr const char* kMainTitle = "Velmora · AI 影音笔记伙伴";

bool eventually(const std::function<bool()>& done) { return test_support::eventually(done, 60s); }

std::string text(const Rect& r) { return (std::ostringstream() << r).str(); }

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

Json read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str(), nullptr, false);
}

// Three monitors of a desk: a 1280 x 1024 one on the left, lower down, the
// primary 1920 x 1080 in the middle and a 1080 x 1920 one turned upright on
// the right. At GDK_SCALE=2 the windows opened on the left one: the shell
// chose the monitor for a centre in logical pixels among rectangles in
// physical ones. Every window the program opens (the main window, the pet,
// the recording strip, the quick input, a capsule, a content window and a
// sign-in window) lies wholly on the primary, the strip, the quick input and
// the capsule where their commands place them, with and without a window
// manager and with one that comes late (the main window and the pet then
// framed where they are). Before, at scale 2 the strip was logged at
// (930, 320) and lay at 760x280+520+640, on the left monitor.
TEST(ThreeMonitors, EveryWindowOpensOnTheMonitorItsPlaceNamesAtEveryScale) {
  const std::vector<Screen> screens = {{0, 100, 1280, 1024}, {1280, 0, 1920, 1080}, {3200, 300, 1080, 1920}};
  const Screen& primary = screens[1];
  struct Case {
    const char* name;
    int scale;
    bool openbox;
    bool late;  // openbox starts once the main window and the pet are up
  };
  const Case cases[] = {{"scale 1", 1, false, false},
                        {"scale 2", 2, false, false},
                        {"scale 1, openbox", 1, true, false},
                        {"scale 2, openbox", 2, true, false},
                        {"scale 2, openbox coming late", 2, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Xvnc vnc("1366x768");
    ASSERT_TRUE(vnc.ok()) << vnc.error();
    ASSERT_EQ(vnc.set_layout(screens, 1), "");
    std::optional<WindowManager> wm;
    if (c.openbox && !c.late) {
      wm.emplace(vnc.display());
      ASSERT_EQ(wm->error(), "");
    }
    ::setenv("GDK_SCALE", std::to_string(c.scale).c_str(), 1);
    InspectedProgram program("velmora-three-monitors", vnc.display());
    ::unsetenv("GDK_SCALE");
    ASSERT_TRUE(program.ready()) << program.page.error() << "\n" << program.run.log_text();
    if (c.late) {
      ASSERT_TRUE(eventually([&] { return program.find(kMainTitle) && program.find("Velm"); }));
      wm.emplace(vnc.display());
      ASSERT_EQ(wm->error(), "");
    }
    Display* x = program.x;
    auto frame_of = [&](const char* title) -> std::optional<Rect> {
      ::Window w = program.find(title);
      return w && (!c.openbox || managed(x, w)) ? frame_rect(x, w) : std::nullopt;
    };
    auto client_of = [&](const char* title) -> std::optional<Rect> {
      ::Window w = program.find(title);
      return w && (!c.openbox || managed(x, w)) ? x_rect(x, w) : std::nullopt;
    };
    auto on_primary = [&](const char* title) {
      return test_support::eventually(
          [&] {
            auto r = frame_of(title);
            return r && wholly_on(*r, primary);
          },
          20s);
    };
    const int s = c.scale;
    for (const char* title : {kMainTitle, "Velm"})
      EXPECT_TRUE(on_primary(title)) << title << " at " << text(frame_of(title).value_or(Rect{})) << "\n"
                                     << program.run.log_text();
    struct Placed {
      const char* title;
      const char* create;
      Json args;
      Rect where;  // physical pixels
    };
    const Placed placed[] = {
        {"Recording", "create_recording_window", Json::object(),
         {primary.x + (primary.width - 380 * s) / 2, primary.y + primary.height - 140 * s - 80 * s, 380 * s, 140 * s}},
        {"Quick Input", "create_floating_input_window", {{"voice", false}},
         {primary.x + (primary.width - 640 * s) / 2, primary.y + primary.height - 400 * s - 100 * s, 640 * s, 400 * s}},
        {"Capsule - Desk", "create_capsule_window", capsule_args("d1", "Desk", 0, 0),
         {primary.x + primary.width - 340 * s - 40 * s, primary.y + 80 * s, 340 * s, 90 * s}},
    };
    for (const auto& p : placed) {
      SCOPED_TRACE(p.title);
      ASSERT_EQ(program.page.invoke(p.create, p.args), (Json{{"ok", nullptr}}));
      EXPECT_TRUE(test_support::eventually([&] { return client_of(p.title) == p.where; }, 20s))
          << text(client_of(p.title).value_or(Rect{})) << " for " << text(p.where) << "\n"
          << program.run.log_text();
    }
    ASSERT_EQ(program.page.invoke("create_content_window", Json::object()), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(test_support::eventually(
        [&] {
          const auto shown = windows_titled(x, DefaultRootWindow(x), kMainTitle, program.run.pid());
          return shown.size() == 2 && std::all_of(shown.begin(), shown.end(), [&](::Window w) {
                   auto r = (!c.openbox || managed(x, w)) ? frame_rect(x, w) : std::nullopt;
                   return r && wholly_on(*r, primary);
                 });
        },
        20s))
        << program.run.log_text();
    const auto login = program.page.invoke("create_login_window", {{"platform", "youtube"}});
    ASSERT_TRUE(login.is_object() && login.contains("ok")) << login;
    EXPECT_TRUE(on_primary("登录 youtube")) << text(frame_of("登录 youtube").value_or(Rect{}));
    ASSERT_TRUE(program.run.end(SIGTERM));
  }
}

// When the window manager comes.
enum class Arrival { FromTheStart, Late, Replacing };

// The main window, saved maximised on a 1366 x 768 screen, is maximised by a
// window manager that was there from the start, that starts late, or that
// replaces the one there (`openbox --replace`); the user un-maximises it, and
// it comes back with its frame wholly on the screen. Before, it came back at
// client 1366x768+1+20 with its frame 1368x793+0+0: the bottom 25 pixels and
// the resize edge below the screen. The normal size was cut to the work
// area without the frame, and the frame was fitted for new windows only.
TEST(RestoredWindow, FitsWithItsFrameWheneverTheWindowManagerCame) {
  const Screen screen{0, 0, 1366, 768};
  for (const Arrival arrival : {Arrival::FromTheStart, Arrival::Late, Arrival::Replacing}) {
    SCOPED_TRACE(arrival == Arrival::FromTheStart ? "from the start" : arrival == Arrival::Late ? "late" : "replacing");
    test_support::Xvfb xvfb("1366x768x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    std::optional<WindowManager> first;
    if (arrival != Arrival::Late) {
      first.emplace(xvfb.display());
      ASSERT_EQ(first->error(), "");
    }
    test_support::TempDir root("velmora-restored");
    write_file(root.path() / "home/.config/co.velmora.desktop/.window-state.json",
               R"({"main": {"x": 0, "y": 0, "width": 1366, "height": 768, "maximized": true, "decorated": true}})");
    Display* x = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(x, nullptr);
    IgnoreXErrors ignore_x_errors;
    Velmora run(root.path(), {{"DISPLAY", xvfb.display()}});
    ::Window main = 0;
    ASSERT_TRUE(eventually([&] { return (main = find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid())) != 0; }))
        << run.log_text();
    std::optional<WindowManager> second;
    if (arrival != Arrival::FromTheStart) {
      second.emplace(xvfb.display(), arrival == Arrival::Replacing ? &*first : nullptr);
      ASSERT_EQ(second->error(), "");
    }
    // The window manager has it, maximised.
    ASSERT_TRUE(eventually([&] {
      main = find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid());
      return main && managed(x, main) && x_state_has(x, main, "_NET_WM_STATE_MAXIMIZED_VERT");
    })) << run.log_text();
    user_sets_state(x, main, false, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    std::optional<Rect> frame;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          frame = frame_rect(x, main);
          return !x_state_has(x, main, "_NET_WM_STATE_MAXIMIZED_VERT") && frame && wholly_on(*frame, screen);
        },
        20s))
        << text(frame.value_or(Rect{})) << "\n"
        << run.log_text();
    ASSERT_TRUE(run.end(SIGTERM));
    XCloseDisplay(x);
  }
}

// The windows the application places, given a place in the saved window
// state (where the user left them): the quick input saved at (700, 120) and
// the recording strip at (200, 150) open there, after a restart and when
// opened again in the same run, and an end by SIGTERM keeps that place.
// Before, they opened where their commands place them ((480, 500) for the
// quick input on this screen), and the end wrote that place over the saved
// one. A save through a linked `.window-state.json` or `velm-pet.json`
// keeps the mode of the file the link leads to (0644); before, it became
// 0600.
TEST(PlacedWindows, ReopenWhereTheyWereAndALinkedSaveKeepsTheMode) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  IgnoreXErrors ignore_x_errors;
  test_support::TempDir root("velmora-placed-again");
  const fs::path config = root.path() / "home/.config/co.velmora.desktop";
  const fs::path kept = root.path() / "dotfiles";
  write_file(kept / "window-state.json",
             R"({"floating-input": {"x": 700, "y": 120, "width": 640, "height": 400, "maximized": false},)"
             R"( "recording-waveform": {"x": 200, "y": 150, "width": 380, "height": 140, "maximized": false}})");
  write_file(kept / "velm-pet.json", R"({"enabled": true, "x": 900, "y": 600})");
  for (const char* name : {"window-state.json", "velm-pet.json"}) fs::permissions(kept / name, fs::perms(0644));
  fs::create_directories(config);
  fs::create_symlink(kept / "window-state.json", config / ".window-state.json");
  fs::create_symlink(kept / "velm-pet.json", config / "velm-pet.json");
  struct Placed {
    const char* title;
    const char* create;
    Json args;
    const char* close;
    Rect where;
  };
  const Placed placed[] = {
      {"Quick Input", "create_floating_input_window", {{"voice", false}}, "close_floating_input_window",
       {700, 120, 640, 400}},
      {"Recording", "create_recording_window", Json::object(), "close_recording_window", {200, 150, 380, 140}},
  };
  const auto port = test_support::unused_port();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    Velmora run(root.path(), {{"VELMORA_DEVTOOLS", "1"}, {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
    InspectedPage page(port, "velmora://localhost/index.html");
    ASSERT_EQ(page.error(), "") << run.log_text();
    auto client_of = [&](const char* title) {
      ::Window w = find_titled(x, DefaultRootWindow(x), title, run.pid());
      return w ? x_rect(x, w) : std::nullopt;
    };
    for (const auto& p : placed) {
      SCOPED_TRACE(p.title);
      for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(page.invoke(p.create, p.args), (Json{{"ok", nullptr}}));
        EXPECT_TRUE(eventually([&] { return client_of(p.title) == p.where; }))
            << text(client_of(p.title).value_or(Rect{})) << "\n" << run.log_text();
        if (again == 0) {
          ASSERT_EQ(page.invoke(p.close, Json::object()), (Json{{"ok", nullptr}}));
          ASSERT_TRUE(eventually([&] { return !client_of(p.title); }));
        }
      }
    }
    // The pet's switch saved through its link.
    ASSERT_EQ(page.invoke("pet_set_enabled", {{"enabled", true}}), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(run.end(SIGTERM));
    const auto state = read_json(kept / "window-state.json");
    for (const auto& [label, where] : {std::pair{"floating-input", placed[0].where}, {"recording-waveform", placed[1].where}}) {
      ASSERT_TRUE(state.is_object() && state.contains(label)) << state.dump();
      EXPECT_EQ(state[label].value("x", -1), where.x) << state.dump();
      EXPECT_EQ(state[label].value("y", -1), where.y) << state.dump();
    }
    for (const char* name : {"window-state.json", "velm-pet.json"}) {
      EXPECT_TRUE(fs::is_symlink(config / (std::string(name) == "window-state.json" ? ".window-state.json" : name)));
      EXPECT_EQ(fs::status(kept / name).permissions() & fs::perms::all, fs::perms(0644)) << name;
    }
  }
  XCloseDisplay(x);
}

}  // namespace
