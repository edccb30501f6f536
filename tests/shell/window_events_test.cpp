// Monitors, window events (to a window's listeners and to plug-ins), window
// icons and work carried to the main thread, on the headless back end.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_support.h"

using shell_test::HeadlessFixture;

namespace {

// Drives the headless back end through monitor layouts, window events, icons, calls carried to the
// main thread, and the limits on labels and geometry. In the event tests an action such as a move
// or a drop is followed by a pump, after which the window's listener, the plug-in and the run
// callback have all been told. Each event is turned into a short string, so these paths can be
// compared as plain lists. The test's own thread plays the main thread, so queued work runs when
// the test pumps.
std::string describe(const shell::WindowEvent& e) {
  using K = shell::WindowEvent::Kind;
  // There is no default case, so a compiler can warn when a new kind is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (e.kind) {
    case K::CloseRequested: return "close-requested";
    case K::Destroyed: return "destroyed";
    case K::Focused: return e.focused ? "focus:in" : "focus:out";
    case K::ThemeChanged: return e.theme == shell::Theme::Dark ? "theme:dark" : "theme:light";
    case K::Moved: return "moved:" + std::to_string(e.x) + "," + std::to_string(e.y);
    case K::Resized: return "resized:" + std::to_string(e.width) + "x" + std::to_string(e.height);
    // A semicolon follows each path, the last one included, so expected strings end in one.
    case K::FilesDropped: {
      std::string out = "dropped:";
      for (const auto& p : e.paths) out += p + ";";
      return out;
    }
    // to_string writes six decimals, so 1.5 becomes 1.500000 and the first four characters give
    // 1.50.
    case K::ScaleFactorChanged: return "scale:" + std::to_string(e.scale_factor).substr(0, 4);
  }
  return "?";
}

shell::WindowIcon solid_icon(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  // Four bytes per pixel, all of one shade: 2x2 gives 16 bytes. Widening w first keeps the product
  // out of 32-bit arithmetic.
  return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, shade)};
}

}  // namespace

TEST(HeadlessMonitors, LayoutsGiveListPrimaryScaleAndCurrentMonitor) {
  struct Case {
    std::string name;
    std::vector<shell::Monitor> monitors;  // empty with `keep_default`: the default layout
    bool keep_default = false;
    // An index into monitors, or nullopt for a layout without a primary. It is not used when the
    // default layout is kept.
    std::optional<std::size_t> primary;
    std::size_t expect_count;
    std::optional<std::string> expect_primary;
    double expect_window_scale;
    std::optional<std::string> expect_current;  // of a window placed at logical (1500, 100)
  };
  const std::vector<Case> cases = {
      {"default", {}, true, 0, 1, "HEADLESS-1", 1.0, "HEADLESS-1"},
      {"two, the second primary at 1.5",
       {shell::headless_monitor(0, 0, 1920, 1080, 1.0, 40, "LEFT"),
        shell::headless_monitor(1920, 0, 2880, 1620, 1.5, 48, "RIGHT")},
       false, 1, 2, "RIGHT", 1.5, "RIGHT"},
      {"one at 1.25, no primary", {shell::headless_monitor(0, 0, 2560, 1440, 1.25, 40, "ONLY")}, false,
       std::nullopt, 1, std::nullopt, 1.25, "ONLY"},
      {"none", {}, false, std::nullopt, 0, std::nullopt, 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessFixture f;
    // An empty list in the last row really removes the monitors, while in the first row it is
    // never applied.
    if (!c.keep_default) f.headless.set_monitors(c.monitors, c.primary);
    auto listed = f.app.available_monitors();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.expect_count);
    auto primary = f.app.primary_monitor();
    ASSERT_TRUE(primary);
    // The outer result says whether the query worked, the inner optional whether there is a
    // primary monitor. Having none is not an error.
    EXPECT_EQ(*primary ? std::optional<std::string>((*primary)->name) : std::nullopt, c.expect_primary);

    // The position is logical. With two monitors, 1500 at scale 1.5 is 2250 physical, which lies
    // on RIGHT, starting at 1920; taken unscaled it would lie on LEFT.
    auto w = f.app.create_window("w", {.width = 100, .height = 100, .x = 1500, .y = 100});
    ASSERT_TRUE(w);
    EXPECT_DOUBLE_EQ(*w->scale_factor(), c.expect_window_scale);
    auto current = w->current_monitor();
    ASSERT_TRUE(current);
    EXPECT_EQ(*current ? std::optional<std::string>((*current)->name) : std::nullopt, c.expect_current);
    // Moved past the first monitor's left edge or the last one's right edge:
    // still on the monitor it left, the nearest; on none only with no monitor.
    auto name_of = [](const std::optional<shell::Monitor>& m) { return m ? std::optional(m->name) : std::nullopt; };
    // Front and back stand for the leftmost and rightmost monitor below, which holds because the
    // layouts list them from left to right.
    const auto listed_now = *f.app.available_monitors();
    f.headless.move_window("w", {-20000, 0});
    EXPECT_EQ(name_of(*w->current_monitor()),
              listed_now.empty() ? std::nullopt : std::optional(listed_now.front().name));
    f.headless.move_window("w", {20000, 0});
    EXPECT_EQ(name_of(*w->current_monitor()),
              listed_now.empty() ? std::nullopt : std::optional(listed_now.back().name));
  }

  // The default monitor's work area leaves out a 40-pixel bar.
  HeadlessFixture f;
  // Copied out, because the result that holds the list is gone at the end of this statement.
  auto m = f.app.available_monitors()->front();
  EXPECT_EQ(m.size, (shell::PhysicalSize{1920, 1080}));
  EXPECT_EQ(m.work_area, (shell::PhysicalRect{{0, 0}, {1920, 1040}}));
  EXPECT_EQ(m.scale_factor, 1.0);

  // Both queries are made to fail with a fixed text, which has to reach the caller unchanged.
  f.headless.inject_failure("*", "available_monitors", "display server gone");
  f.headless.inject_failure("*", "primary_monitor", "display server gone");
  EXPECT_EQ(f.app.available_monitors().error(), "display server gone");
  EXPECT_EQ(f.app.primary_monitor().error(), "display server gone");
}

// The plug-in and the run callback write the same events in the same form, label first, as in
// strip:moved:7,8. That lets a test compare the two lists whole.
class WindowEventsTest : public ::testing::Test, public HeadlessFixture {
 protected:
  std::vector<std::string> callback_seen;
  std::vector<std::string> plugin_seen;

  void SetUp() override {
    shell::Plugin plugin;
    plugin.name = "watcher";
    plugin.on_event = [this](const shell::App&, const shell::RunEvent& e) {
      // Run events other than window events and the exit are left out, so they cannot disturb the
      // exact lists.
      if (e.kind == shell::RunEvent::Kind::Window) plugin_seen.push_back(e.label + ":" + describe(e.window));
      if (e.kind == shell::RunEvent::Kind::Exit) plugin_seen.push_back("exit");
    };
    ASSERT_TRUE(app.add_plugin(plugin));
    ASSERT_TRUE(headless.start([this](const shell::App&, const shell::RunEvent& e) {
      if (e.kind == shell::RunEvent::Kind::Window) callback_seen.push_back(e.label + ":" + describe(e.window));
      if (e.kind == shell::RunEvent::Kind::Exit) callback_seen.push_back("exit");
    }));
  }
};

TEST_F(WindowEventsTest, EveryKindReachesTheWindowsListenerThePluginAndTheCallback) {
  // Opened without focus, as the expected list holds no focus event.
  auto w = *app.create_window("strip", {.width = 380, .height = 140, .x = 10, .y = 20, .focused = false});
  (void)app.create_window("other", {.focused = false});
  std::vector<std::string> heard;
  app.on_window_event("strip", [&](const shell::WindowEvent& e) { heard.push_back(describe(e)); });

  // Moves and resizes made through the back end and through the window handle must be reported
  // alike, and in the order they were made.
  headless.move_window("strip", {300, 400});
  headless.resize_window("strip", {500, 200});
  ASSERT_TRUE(w.set_position(7, 8));
  ASSERT_TRUE(w.set_size(390, 150));
  headless.drop_files("strip", {"/tmp/a b.txt", "/tmp/ü.url"});
  headless.set_theme("strip", shell::Theme::Dark);
  // Changed only after the moves and resizes, so that logical and physical numbers agree in the
  // expected strings.
  headless.set_scale_factor("strip", 1.5);
  headless.move_window("other", {1, 1});  // another window's event is not this listener's
  // Nothing holds the close back, so this one step accounts for both close-requested and destroyed
  // at the end of the list.
  headless.user_close("strip");
  headless.pump();

  const std::vector<std::string> expected = {
      "moved:300,400", "resized:500x200", "moved:7,8", "resized:390x150", "dropped:/tmp/a b.txt;/tmp/ü.url;",
      "theme:dark",    "scale:1.50",      "close-requested", "destroyed"};
  EXPECT_EQ(heard, expected);
  std::vector<std::string> strip_only;
  // The prefix with its colon is six characters long, hence substr(6). What remains has the form
  // the window's own listener recorded.
  for (const auto& s : plugin_seen)
    if (s.starts_with("strip:")) strip_only.push_back(s.substr(6));
  EXPECT_EQ(strip_only, expected);
  // These lists also hold the other window's move: unlike a window's listener, the plug-in and the
  // callback hear of both windows.
  EXPECT_EQ(plugin_seen, callback_seen);
  EXPECT_FALSE(app.window("strip"));
  // The move reports the new position, and the window is where it said.
  EXPECT_EQ(app.window("other")->outer_position()->x, 1);
}

TEST_F(WindowEventsTest, AListenerBelongsToItsWindowNotToTheNextOneOfTheSameLabel) {
  ASSERT_TRUE(app.create_window("recording-waveform", {.focused = false}));
  int first_destroyed = 0, second_destroyed = 0, second_moved = 0;
  app.on_window_event("recording-waveform", [&](const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::Destroyed) ++first_destroyed;
  });
  // Destroyed, and opened again, before the main thread has run: the first
  // destruction is still queued when the new window gets its listener.
  headless.destroy_window("recording-waveform");
  // The label is free again at once, even though the old window's destruction has not been
  // delivered yet.
  ASSERT_TRUE(app.create_window("recording-waveform", {.focused = false}));
  app.on_window_event("recording-waveform", [&](const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::Destroyed) ++second_destroyed;
    if (e.kind == shell::WindowEvent::Kind::Moved) ++second_moved;
  });
  headless.pump();
  EXPECT_EQ(first_destroyed, 1);
  // Matching by label alone would hand the queued destruction to this listener too and count 1
  // here.
  EXPECT_EQ(second_destroyed, 0);

  headless.move_window("recording-waveform", {5, 5});
  headless.destroy_window("recording-waveform");
  headless.destroy_window("recording-waveform");  // gone already: nothing more
  headless.pump();
  EXPECT_EQ(first_destroyed, 1);
  EXPECT_EQ(second_destroyed, 1);
  EXPECT_EQ(second_moved, 1);

  // A listener added before its window opens belongs to that window.
  int early = 0;
  app.on_window_event("floating-input", [&](const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::Destroyed) ++early;
  });
  ASSERT_TRUE(app.create_window("floating-input", {.focused = false}));
  headless.destroy_window("floating-input");
  headless.pump();
  EXPECT_EQ(early, 1);

  // The same for a label whose earlier windows are all gone, many times over.
  for (int round = 1; round <= 3; ++round) {
    // The listener refers to a counter that ends with the round, so the pump has to deliver the
    // destruction before the round is over.
    int third = 0;
    app.on_window_event("recording-waveform", [&](const shell::WindowEvent& e) {
      if (e.kind == shell::WindowEvent::Kind::Destroyed) ++third;
    });
    ASSERT_TRUE(app.create_window("recording-waveform", {.focused = false}));
    headless.destroy_window("recording-waveform");
    headless.pump();
    EXPECT_EQ(third, 1) << round;
  }
  // The second window's listener must have heard none of the three later destructions under its
  // label.
  EXPECT_EQ(second_destroyed, 1);
}

TEST_F(WindowEventsTest, ExitDestroysEveryWindowOnceBeforeExitIsReported) {
  ASSERT_TRUE(app.create_window("main", {.focused = false}));
  ASSERT_TRUE(app.create_window("capsule-1", {.focused = false}));
  int destroyed = 0;
  app.on_window_event("capsule-1", [&](const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::Destroyed) ++destroyed;
  });
  app.exit(0);
  headless.pump();
  // Run again to show that a further pump reports no window and no exit a second time.
  headless.pump();
  // The windows go in the order they were created, and exit comes last, so listeners hear of their
  // window's end before the application's.
  EXPECT_EQ(callback_seen, (std::vector<std::string>{"main:destroyed", "capsule-1:destroyed", "exit"}));
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(app.window_labels().empty());
}

TEST(HeadlessWindowIcons, DefaultIconThenTheApplicationsThenPerWindow) {
  shell_test::TempDir dir;
  // Built by hand instead of with the fixture, whose configuration is left at its defaults: the
  // bundled icon has to be in the configuration when the application is constructed.
  shell::AppConfig config;
  config.default_window_icon = solid_icon(2, 2, 0x10);
  shell::HeadlessApp headless(config, shell::Paths::under(dir.path()));
  const auto& app = headless.app();

  ASSERT_TRUE(app.create_window("main", {}));
  EXPECT_EQ(headless.window_record("main")->window_icon, solid_icon(2, 2, 0x10));

  // A user's icon for windows opened from now on; open ones are set one by one.
  ASSERT_TRUE(app.set_window_icon(solid_icon(3, 1, 0x20)));
  ASSERT_TRUE(app.create_window("capsule-7", {}));
  EXPECT_EQ(headless.window_record("capsule-7")->window_icon, solid_icon(3, 1, 0x20));
  // The application's icon is taken when a window is created, so main, opened earlier, keeps the
  // old one.
  EXPECT_EQ(headless.window_record("main")->window_icon, solid_icon(2, 2, 0x10));
  ASSERT_TRUE(app.window("main")->set_window_icon(solid_icon(3, 1, 0x20)));
  EXPECT_EQ(headless.window_record("main")->window_icon, solid_icon(3, 1, 0x20));

  // Back to the bundled icon.
  ASSERT_TRUE(app.set_window_icon(std::nullopt));
  // With the user's icon cleared, the getter falls back to the default icon instead of reporting
  // none.
  EXPECT_EQ(app.window_icon(), app.default_window_icon());
  ASSERT_TRUE(app.create_window("floating-input", {}));
  EXPECT_EQ(headless.window_record("floating-input")->window_icon, solid_icon(2, 2, 0x10));

  // Icons whose sizes and bytes disagree change nothing.
  struct Bad {
    shell::WindowIcon icon;
    std::string error;
  };
  // A 2x2 icon needs 2 * 2 * 4 = 16 bytes, so 15 is one short. The size limit is checked before
  // the byte count, as the rows with no bytes show. In the last row 65536 * 65536 * 4 would wrap
  // to 0 in 32 bits and so match the empty byte list.
  const std::vector<Bad> bad = {
      {{0, 4, {}}, "window icon is empty (0x4)"},
      {{2, 2, std::vector<std::uint8_t>(15)}, "window icon of 2x2 needs 16 bytes of RGBA, got 15"},
      {{4096, 4096, {}}, "window icon of 4096x4096 is larger than 1024 pixels a side"},
      {{65536, 65536, {}}, "window icon of 65536x65536 is larger than 1024 pixels a side"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    // The same icon is tried on an open window, on the application and in a new window's
    // configuration; the three ways must give the same error.
    EXPECT_EQ(app.window("main")->set_window_icon(b.icon).error(), b.error);
    EXPECT_EQ(app.set_window_icon(b.icon).error(), b.error);
    shell::WindowConfig with_bad;
    with_bad.icon = b.icon;
    EXPECT_EQ(app.create_window("bad", with_bad).error(), b.error);
  }
  // The refused icons must not have replaced the one set earlier, and the refused creation must
  // not have left a window behind.
  EXPECT_EQ(headless.window_record("main")->window_icon, solid_icon(3, 1, 0x20));
  EXPECT_FALSE(app.window("bad"));

  // Without a bundled icon, windows have none.
  shell::HeadlessApp plain(shell::AppConfig{}, shell::Paths::under(dir.path()));
  ASSERT_TRUE(plain.app().create_window("main", {}));
  EXPECT_FALSE(plain.window_record("main")->window_icon);
}

TEST(HeadlessMainThread, WorkWaitsForTheMainThreadWithATimeOut) {
  shell_test::TempDir dir;
  shell::AppConfig config;
  // Short, so that the stuck call below ends soon. The same 300 appears in the expected error
  // text.
  config.main_thread_timeout = std::chrono::milliseconds(300);
  shell::HeadlessApp headless(config, shell::Paths::under(dir.path()));
  const auto& app = headless.app();
  ASSERT_TRUE(headless.start());

  // On the main thread: at once.
  auto here = app.call_on_main_thread<int>([&]() -> runtime::Result<int> { return app.is_main_thread() ? 1 : 0; });
  // 1 means that the work ran and saw itself on the main thread. No pump was needed, and waiting
  // for one here would block the only thread that can pump.
  EXPECT_EQ(here, 1);

  // From another thread while the main thread runs its queue.
  auto answered = std::async(std::launch::async, [&] {
    // Gives 2 only if the work was carried over to the main thread. The loop below has to keep
    // pumping meanwhile, because the calling thread waits for the answer.
    return app.call_on_main_thread<int>([&]() -> runtime::Result<int> { return app.is_main_thread() ? 2 : 0; });
  });
  while (answered.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) headless.pump();
  EXPECT_EQ(answered.get(), 2);

  // A main thread that never gets to the work: a clear error, no hang; when
  // the main thread gets to it later, the work is not done.
  std::atomic<bool> ran{false};
  auto stuck = std::async(std::launch::async, [&] {
    return app.call_on_main_thread<int>([&]() -> runtime::Result<int> {
      ran = true;
      return 3;
    });
  });
  // This blocks the main thread without pumping, so the worker's call can end only by its time
  // limit.
  auto result = stuck.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the window system did not answer within 300 ms (main thread busy)");
  // The abandoned item is still in the queue and is counted when it is taken out, but its work is
  // skipped.
  EXPECT_EQ(headless.pump(), 1u);
  // The caller already has its error and may be gone, along with what the work refers to, so
  // running it late would be wrong.
  EXPECT_FALSE(ran);
}

TEST(HeadlessWindowChecks, LabelsAndGeometryTheShellRefuses) {
  HeadlessFixture f;
  struct Case {
    std::string label;
    shell::WindowConfig config;
    std::string error;  // empty: accepted
  };
  shell::WindowConfig plain;
  // Each helper sets one pair of values and leaves the rest at the defaults, so a refusal can come
  // only from the pair under test.
  auto sized = [](double w, double h) {
    shell::WindowConfig c;
    c.width = w;
    c.height = h;
    return c;
  };
  auto placed = [](double x, double y) {
    shell::WindowConfig c;
    c.x = x;
    c.y = y;
    return c;
  };
  // The prefix is 8 bytes, which with 10000 digits makes the 10008 in the expected error.
  const std::string long_label = "capsule-" + std::string(10000, '7');
  // Negative and off-screen positions are fine within the range; only the distance from the origin
  // is limited. The row named wide has to stay accepted, because the checks after the loop use
  // that window.
  const std::vector<Case> cases = {
      {"capsule-7", plain, ""},
      {"capsule-", plain, ""},
      {"login-a/b:c_D", plain, ""},
      {"", plain, "window label must not be empty"},
      {"capsule-a b", plain, "window label `capsule-a b` may hold only ASCII letters, digits, \"-\", \"/\", \":\" and \"_\""},
      {"capsule-..", plain, "window label `capsule-..` may hold only ASCII letters, digits, \"-\", \"/\", \":\" and \"_\""},
      {"capsule-&#%", plain, "window label `capsule-&#%` may hold only ASCII letters, digits, \"-\", \"/\", \":\" and \"_\""},
      {"capsule-café", plain, "window label `capsule-café` may hold only ASCII letters, digits, \"-\", \"/\", \":\" and \"_\""},
      {long_label, plain, "window label is too long (10008 bytes, at most 255)"},
      {"wide", sized(5000, 90), ""},
      {"huge", sized(1e308, 90), "window size 1e+308x90 is out of range (0 to 100000 logical pixels a side)"},
      {"negative", sized(-1, 90), "window size -1x90 is out of range (0 to 100000 logical pixels a side)"},
      {"far", placed(-1e308, 5), "window position (-1e+308, 5) is out of range (at most 1000000 logical pixels from the origin)"},
      {"off-screen", placed(-500, 99999), ""},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so the very long label does not flood the trace.
    SCOPED_TRACE(c.label.substr(0, 40));
    auto made = f.app.create_window(c.label, c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << (made ? "" : made.error());
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
      // A refused creation must leave no window that can be found under its label.
      EXPECT_FALSE(f.app.window(c.label));
    }
  }
  // Moves and resizes of an open window are held to the same ranges.
  auto w = *f.app.window("wide");
  const auto before = *w.outer_position();
  EXPECT_EQ(w.set_position(1e308, 0).error(),
            "window position (1e+308, 0) is out of range (at most 1000000 logical pixels from the origin)");
  // A width of 0 is within the range, so the refusal here is due to the height.
  EXPECT_EQ(w.set_size(0, 1e300).error(), "window size 0x1e+300 is out of range (0 to 100000 logical pixels a side)");
  // A refused move must leave the window exactly where it was.
  EXPECT_EQ(*w.outer_position(), before);
}
