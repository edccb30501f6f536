// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

using shell_test::HeadlessFixture;

namespace {

// Drives windows through `app` against the headless backend and checks what comes back from
// handles, from the backend's own records and from the event log `seen`. SetUp starts the backend
// with a callback that turns window events into short strings, and that callback also decides
// whether a requested close goes ahead. Tests act through window handles, or through `headless`
// for what comes from outside the program, such as a user's close or a theme change. Those that
// compare `seen` call `headless.pump()` first, then match the whole list, so an extra or misplaced
// event fails them too.
class WindowTest : public ::testing::Test, public HeadlessFixture {
 protected:
  // Run events seen by the callback, as "label:kind[:detail]".
  std::vector<std::string> seen;

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a backend that
    // did not start.
    ASSERT_TRUE(headless.start([this](const shell::App&, const shell::RunEvent& e) {
      if (e.kind != shell::RunEvent::Kind::Window) return;
      switch (e.window.kind) {
        case shell::WindowEvent::Kind::Focused:
          seen.push_back(e.label + ":focus:" + (e.window.focused ? "in" : "out"));
          break;
        case shell::WindowEvent::Kind::CloseRequested:
          seen.push_back(e.label + ":close-requested");
          // The refusal has to be made while the event is being handled. The request is logged
          // before it, so a refused close still leaves its entry but no `destroyed` after it.
          if (keep_open.count(e.label)) e.window.close.prevent_close();
          break;
        case shell::WindowEvent::Kind::Destroyed: seen.push_back(e.label + ":destroyed"); break;
        case shell::WindowEvent::Kind::ThemeChanged:
          seen.push_back(e.label + ":theme:" + (e.window.theme == shell::Theme::Dark ? "dark" : "light"));
          break;
        default: break;
      }
    }));
  }

  // Labels whose close requests the callback refuses. It starts empty, so windows close unless a
  // test adds their label before the request is handled.
  std::set<std::string> keep_open;
};

}  // namespace

TEST_F(WindowTest, CreateFindAndListByLabel) {
  shell::WindowConfig config;
  config.title = "Velmora";
  config.width = 1440;
  config.height = 960;
  config.init_scripts = {"window.x=1"};
  auto main = app.create_window("main", config);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->label(), "main");
  ASSERT_TRUE(app.create_window("velm-pet", {.visible = false, .focused = false}));

  // A taken label is an error, not a second handle, and the first window keeps its title, as the
  // checks below show.
  auto again = app.create_window("main", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with label `main` already exists");
  EXPECT_FALSE(app.create_window("", {}));

  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "velm-pet"}));
  EXPECT_TRUE(app.window("velm-pet"));
  EXPECT_FALSE(app.window("main-2"));
  EXPECT_EQ(app.window("main")->title(), "Velmora");
  EXPECT_EQ(app.window("main")->url(), "index.html");
  EXPECT_EQ(headless.window_record("main")->config.init_scripts, std::vector<std::string>{"window.x=1"});

  // Centred on the virtual 1920x1080 screen when no position is given.
  auto pos = main->outer_position();
  ASSERT_TRUE(pos);
  // (1920 - 1440) / 2 = 240 across and (1080 - 960) / 2 = 60 down.
  EXPECT_EQ(pos->x, 240);
  EXPECT_EQ(pos->y, 60);
}

TEST_F(WindowTest, CallersAtOnceOfOneFixedLabelAllGetItsOneWindow) {
  // Rounds of eight callers released together: each gets the window, one
  // of them built it, and the label's refusal reaches none of them.
  for (int round = 0; round < 20; ++round) {
    // A fresh label each round, so that every round races to create a window rather than finding
    // the last one.
    const std::string label = "login-round-" + std::to_string(round);
    constexpr int kCallers = 8;
    std::latch start(kCallers);
    // Each slot starts as an error, so one left unfilled fails the check below. Each thread writes
    // only its own slot, and the slots are read after the joins, so no lock is needed.
    std::vector<runtime::Result<shell::App::FoundOrCreated>> answers(kCallers, runtime::Err(std::string("unset")));
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = app.find_or_create_window(label, {.title = "t"});
      });
    for (auto& t : callers) t.join();
    int built = 0;
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->window.label(), label);
      built += answer->created;
    }
    EXPECT_EQ(built, 1) << label;
  }
  // Other refusals still come through.
  auto bad = app.find_or_create_window("", {});
  EXPECT_FALSE(bad);
}

TEST_F(WindowTest, ShowHideFocusMinimize) {
  auto a = *app.create_window("main", {});
  // Created hidden and unfocused so that `main` still has the focus when the checks begin.
  auto b = *app.create_window("main-2", {.visible = false, .focused = false});
  EXPECT_EQ(a.is_focused(), true);
  EXPECT_EQ(b.is_visible(), false);

  ASSERT_TRUE(b.show());
  ASSERT_TRUE(b.focus());
  EXPECT_EQ(b.is_focused(), true);
  EXPECT_EQ(a.is_focused(), false);  // focus is exclusive

  ASSERT_TRUE(b.minimize());
  EXPECT_EQ(b.is_minimized(), true);
  EXPECT_EQ(b.is_focused(), false);
  ASSERT_TRUE(b.unminimize());
  EXPECT_EQ(b.is_minimized(), false);

  ASSERT_TRUE(a.hide());
  EXPECT_EQ(a.is_visible(), false);
  ASSERT_TRUE(a.maximize());
  EXPECT_EQ(a.is_maximized(), true);

  headless.pump();
  // Creating `main` gives the first entry, `b.focus()` the next two and `b.minimize()` the last.
  // Minimizing does not hand the focus back to `main`, and unminimizing does not restore it.
  EXPECT_EQ(seen, (std::vector<std::string>{"main:focus:in", "main:focus:out", "main-2:focus:in",
                                            "main-2:focus:out"}));
}

TEST_F(WindowTest, GeometryIsLogicalInAndPhysicalOut) {
  auto w = *app.create_window("main", {.width = 1000, .height = 700, .x = 10, .y = 20});
  headless.set_scale_factor("main", 2.0);
  EXPECT_EQ(w.scale_factor(), 2.0);
  EXPECT_EQ(w.inner_size()->width, 2000u);
  EXPECT_EQ(w.outer_position()->y, 40);
  // At scale 2, 640x480 logical reads back as 1280x960 physical, and the position (-5, 7.5) as
  // (-10, 15): negative and fractional logical positions are accepted.
  ASSERT_TRUE(w.set_size(640, 480));
  ASSERT_TRUE(w.set_position(-5, 7.5));
  EXPECT_EQ(w.inner_size()->width, 1280u);
  EXPECT_EQ(w.inner_size()->height, 960u);
  EXPECT_EQ(w.outer_position()->x, -10);
  EXPECT_EQ(w.outer_position()->y, 15);
}

TEST_F(WindowTest, TitleNavigationAndScripts) {
  auto w = *app.create_window("main", {});
  ASSERT_TRUE(w.set_title("Notes"));
  ASSERT_TRUE(w.navigate("index.html#/notes"));
  ASSERT_TRUE(w.eval("a()"));
  ASSERT_TRUE(w.eval("b()"));
  ASSERT_TRUE(w.set_icon({1, 2, 3}));
  EXPECT_EQ(w.title(), "Notes");
  EXPECT_EQ(w.url(), "index.html#/notes");
  auto record = headless.window_record("main");
  EXPECT_EQ(record->evaluated, (std::vector<std::string>{"a()", "b()"}));
  EXPECT_EQ(record->icon, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(record->config.title, "Notes");
}

TEST_F(WindowTest, InjectedFailuresHitOnlyTheirOperation) {
  auto w = *app.create_window("main", {});
  headless.inject_failure("main", "minimized", "query failed");
  headless.inject_failure("main", "focus", "no focus");
  auto minimized = w.is_minimized();
  ASSERT_FALSE(minimized);
  EXPECT_EQ(minimized.error(), "query failed");
  EXPECT_EQ(w.is_visible(), true);
  EXPECT_EQ(w.focus().error(), "no focus");
  EXPECT_TRUE(w.show());
  // A failure can be set for a label that has no window yet, which is how creation itself is made
  // to fail.
  headless.inject_failure("main-2", "create", "no display");
  EXPECT_EQ(app.create_window("main-2", {}).error(), "no display");
  headless.clear_failures();
  // This checks that the query succeeds again, not that the window is minimized: the result
  // converts to true whenever it holds a value, even `false`.
  EXPECT_TRUE(w.is_minimized());
}

TEST_F(WindowTest, HandleOfAClosedWindowFailsCleanly) {
  auto w = *app.create_window("capsule-1", {});
  ASSERT_TRUE(w.destroy());
  EXPECT_FALSE(app.window("capsule-1"));
  // The handle outlives its window, and calls on it then return an error naming the label.
  EXPECT_EQ(w.show().error(), "window `capsule-1` not found");
  EXPECT_EQ(w.is_visible().error(), "window `capsule-1` not found");
  EXPECT_FALSE(w.close());
}

TEST_F(WindowTest, CloseRequestsCanBePrevented) {
  // Both windows start unfocused to keep focus events out of the exact list compared at the end.
  ASSERT_TRUE(app.create_window("main", {.focused = false}));
  ASSERT_TRUE(app.create_window("main-2", {.focused = false}));
  keep_open.insert("main");

  headless.user_close("main");
  // Success here means only that the request was made; the window is still listed until the pump
  // lets the callback answer.
  ASSERT_TRUE(app.window("main-2")->close());
  EXPECT_EQ(app.window_labels().size(), 2u);  // answered on the main thread
  headless.pump();

  EXPECT_TRUE(app.window("main"));
  EXPECT_FALSE(app.window("main-2"));
  EXPECT_EQ(seen, (std::vector<std::string>{"main:close-requested", "main-2:close-requested", "main-2:destroyed"}));
}

TEST_F(WindowTest, ThemeChangesAreRunEvents) {
  ASSERT_TRUE(app.create_window("main", {.focused = false}));
  headless.set_theme("main", shell::Theme::Dark);
  headless.pump();
  EXPECT_EQ(seen, std::vector<std::string>{"main:theme:dark"});
}

TEST_F(WindowTest, WindowsCanBeCreatedFromAnyThread) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { EXPECT_TRUE(app.create_window("capsule-" + std::to_string(i), {})); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(app.window_labels().size(), 8u);
  int focused = 0;
  // Each window is created with the default focus setting, so the sum of the flags shows that
  // exactly one holds the focus, whichever order the threads ran in.
  for (const auto& label : app.window_labels()) focused += *app.window(label)->is_focused();
  EXPECT_EQ(focused, 1);
}
