/*
 * Checks how the app lists, chooses, opens, reveals and closes its content windows, and how events
 * reach them, all on a headless shell. Tests open windows by label, inject failures for a label
 * and an operation, and then read the recorded window settings, events and log text.
 * build_content_window hands back its result directly, whereas create_content_window and the
 * emitting helper may leave work pending, so tests call wait_for_content_window_creations before
 * looking for the new window. The close tests start the shell with on_run_event and pump it after
 * a close request, so that the handler has run before they look.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_core/content_windows.h"
#include "app_core/lib/run_events.h"
#include "support.h"

namespace {

using namespace app_core;
using app_core_test::eventually;
using app_core_test::Headless;
using app_core_test::LogCapture;

// Keeps the order of the list, so a test can check the sorting as well as the members.
std::vector<std::string> labels(const std::vector<shell::Window>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.label());
  return out;
}

// Turns the choice into text, so that "no window" can be compared like a label.
std::string chosen(const shell::App& app) {
  auto w = find_content_window(app);
  return w ? w->label() : "<none>";
}

TEST(ContentWindows, LabelsAndListOrder) {
  Headless h;
  // Opened out of order to show the sorting. Labels sort as text, so main-10 comes before main-2.
  // main-x is left out because its suffix is no number, and the pet and capsule windows because
  // they are not content windows.
  for (const char* l : {"main-2", "velm-pet", "main", "main-10", "capsule-1", "main-x"}) h.window(l);
  EXPECT_EQ(labels(list_content_windows(h.app())), (std::vector<std::string>{"main", "main-10", "main-2"}));
}

TEST(ContentWindows, ChoiceByFocusThenUsableThenVisible) {
  {
    Headless h;  // main hidden, main-2 visible: main-2
    // The second argument is the window's visibility and the third, used further down, its focus.
    h.window("main", false);
    h.window("main-2", true);
    EXPECT_EQ(chosen(h.app()), "main-2");
  }
  {
    Headless h;  // both usable: the greatest label; main-10 sorts before main-2
    h.window("main");
    h.window("main-10");
    h.window("main-2");
    EXPECT_EQ(chosen(h.app()), "main-2");
  }
  {
    Headless h;  // a focused window wins over every other state
    h.window("main-2");
    // By label main-2 would win, so the choice of main can come from the focus alone.
    h.window("main", true, true);
    EXPECT_EQ(chosen(h.app()), "main");
  }
  {
    Headless h;  // all hidden: the first in label order
    h.window("main-3", false);
    h.window("main", false);
    EXPECT_EQ(chosen(h.app()), "main");
  }
  {
    Headless h;  // visible but minimized is not usable; taken at the visible step
    h.window("main", false);
    auto w2 = h.window("main-2");
    ASSERT_TRUE(w2.minimize());
    // Being visible is not enough to be usable, but it still beats main, which is hidden.
    EXPECT_FALSE(content_window_is_usable(w2));
    EXPECT_EQ(chosen(h.app()), "main-2");
    h.headless.inject_failure("main-2", "minimized", "unknown");  // unreadable: counts as not minimized
    EXPECT_TRUE(content_window_is_usable(w2));
  }
  {
    Headless h;
    // Visible and focused, yet passed over, because its label is not that of a content window.
    h.window("velm-pet", true, true);
    EXPECT_EQ(chosen(h.app()), "<none>");
    auto required = require_content_window(h.app());
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error(), "No content window available");
  }
}

TEST(ContentWindows, StartRouteNormalised) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Joined from parts because a plain literal turned into a string would end at the NUL and the
  // test would see only "/a".
  const std::string nul_route = std::string("/a") + '\0' + "b";
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  /notes  ", "/notes"},
      {"notes", "/notes"},
      {"#frag", "#frag"},
      {"?q=1", "?q=1"},
      {"mailto:a@b.c", std::nullopt},
      {"tel:123", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a\\b", std::nullopt},
      {nul_route, std::nullopt},
      {"/a\nb", std::nullopt},
      {"http://localhost:3000/notes?x=1", "/notes?x=1"},
      {"velmora://localhost?x=1", "?x=1"},
      {"https://velmora.localhost/settings#k", "/settings#k"},
      {"http://asset.localhost/a", "/a"},
      {"http://127.0.0.1", std::nullopt},
      {"https://evil.example/notes", std::nullopt},
      {"https://localhost.evil.example/notes", std::nullopt},
      {"/" + std::string(5000, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_start_route(c.in), c.out) << c.in.value_or("<none>");
}

TEST(ContentWindows, InitScriptCarriesAValidJsonString) {
  // Quotes and a backslash would end or distort a script string if left unescaped, and U+2028
  // counted as a line break inside string literals in older JavaScript.
  const std::string route = "/n?q=\"it's\"\\\u2028";
  auto script = start_route_init_script(route);
  const std::string head = "try{sessionStorage.setItem('velmora:start-route',";
  // Must hold before the tail is cut off: a script shorter than the tail would make the unsigned
  // subtraction below wrap around.
  ASSERT_EQ(script.rfind(head, 0), 0u) << script;
  const std::string tail = ");}catch(_e){}";
  ASSERT_EQ(script.substr(script.size() - tail.size()), tail);
  // What remains between the fixed parts must be one JSON string; parsing it has to give the route
  // back byte for byte.
  auto literal = script.substr(head.size(), script.size() - head.size() - tail.size());
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), route);
  // A route with a byte that is not UTF-8 cannot be written as JSON, so the whole route is
  // replaced by "/" rather than repaired.
  EXPECT_EQ(start_route_init_script("/\xff"), head + "\"/\"" + tail);  // not UTF-8
}

TEST(ContentWindows, NewWindowLabelsGeometryAndTitle) {
  {
    Headless h;  // nothing open: default size, centred, product name as title
    auto w = build_content_window(h.app(), std::nullopt);
    ASSERT_TRUE(w) << w.error();
    // New windows are numbered from 2, even when main itself is not open.
    EXPECT_EQ(w->label(), "main-2");
    auto rec = h.headless.window_record("main-2");
    EXPECT_EQ(rec->config.width, 1440);
    EXPECT_EQ(rec->config.height, 960);
    EXPECT_FALSE(rec->config.x.has_value());
    EXPECT_EQ(rec->config.title, "Velmora");
    EXPECT_EQ(rec->config.min_width, 640);
    EXPECT_EQ(rec->config.browser_args, kContentWindowBrowserArgs);
    EXPECT_TRUE(rec->config.init_scripts.empty());
  }
  {
    Headless h;  // beside a maximized window: 1100 x 760, cascaded
    shell::WindowConfig c;
    c.title = "Notes";
    c.x = 100;
    c.y = 50;
    auto main = h.window("main", true, false, c);
    ASSERT_TRUE(main.maximize());
    auto w = build_content_window(h.app(), "/notes");
    ASSERT_TRUE(w);
    auto rec = h.headless.window_record(w->label());
    EXPECT_EQ(rec->config.width, 1100);
    EXPECT_EQ(rec->config.height, 760);
    // The cascade moves the new window 36 to the right and 36 down: 100 + 36 = 136 and 50 + 36 =
    // 86.
    EXPECT_EQ(rec->config.x, 136);
    EXPECT_EQ(rec->config.y, 86);
    EXPECT_EQ(rec->config.title, "Notes");
    ASSERT_EQ(rec->config.init_scripts.size(), 1u);
    EXPECT_NE(rec->config.init_scripts[0].find("\"/notes\""), std::string::npos);
  }
  {
    Headless h;  // 1000 x 700 physical at scale 2: the minimum size, 36 right and below
    shell::WindowConfig c;
    // At scale 2 these logical 500 x 350 are 1000 x 700 physical pixels. Sizes have to be
    // converted back before use: 500 x 350 lies below the minimum and is raised to 640 x 480,
    // while unconverted pixels would have given a larger window.
    c.width = 500;
    c.height = 350;
    c.x = 10;
    c.y = 20;
    h.window("main-3", true, false, c);
    h.headless.set_scale_factor("main-3", 2.0);
    auto w = build_content_window(h.app(), std::nullopt);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->label(), "main-2");  // the smallest free number
    auto rec = h.headless.window_record("main-2");
    EXPECT_EQ(rec->config.width, 640);
    EXPECT_EQ(rec->config.height, 480);
    // The offset is added in logical units: 10 + 36 = 46, and 20 + 36 = 56 below.
    EXPECT_EQ(rec->config.x, 46);
    EXPECT_EQ(rec->config.y, 56);
  }
  {
    Headless h;
    h.window("main");
    h.window("main-2");
    // The failure is set for a window that does not exist yet: with main and main-2 open, main-3
    // is the next label to be tried.
    h.headless.inject_failure("main-3", "create", "no display");
    auto w = build_content_window(h.app(), std::nullopt);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Failed to create content window `main-3`: no display");
  }
}

TEST(ContentWindows, CreateCommandAnswersAtOnceAndLogsFailures) {
  LogCapture log;
  Headless h;
  h.window("main");
  // The call returns no result, so success shows in the window record and failure in the log. The
  // route lacks its slash and must arrive as /settings, which shows that it is normalised on the
  // way.
  create_content_window(h.app(), std::string("settings"));
  ASSERT_TRUE(wait_for_content_window_creations(std::chrono::seconds(30)));
  auto rec = h.headless.window_record("main-2");
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->config.init_scripts.at(0).find("\"/settings\""), std::string::npos);

  h.headless.inject_failure("main-3", "create", "out of handles");
  create_content_window(h.app(), std::nullopt);
  ASSERT_TRUE(wait_for_content_window_creations(std::chrono::seconds(30)));
  EXPECT_FALSE(h.app().window("main-3"));
  EXPECT_TRUE(log.contains("ERROR app_core::content_windows] Failed to create content window `main-3`: out of handles"))
      << log.text();
}

TEST(ContentWindows, QuickSuccessiveCreationsEachGetAWindow) {
  Headless h;
  h.window("main");
  constexpr int kCalls = 12;
  // The calls follow one another without waiting, so two creations must not settle on the same
  // free number. Twelve calls beside main have to give main-2 to main-13, thirteen windows in all.
  for (int i = 0; i < kCalls; ++i) create_content_window(h.app(), std::nullopt);
  ASSERT_TRUE(wait_for_content_window_creations(std::chrono::seconds(60)));
  EXPECT_EQ(list_content_windows(h.app()).size(), static_cast<std::size_t>(kCalls + 1));
  for (int n = 2; n <= kCalls + 1; ++n) EXPECT_TRUE(h.app().window("main-" + std::to_string(n))) << n;
}

TEST(ContentWindows, RevealUnminimizesShowsAndFocusesDespiteFailures) {
  LogCapture log;
  Headless h;
  auto main = h.window("main", false);
  ASSERT_TRUE(main.minimize());
  // The failing step lies between restoring and focusing; the checks below show that the focus is
  // still set and the failure is merely logged.
  h.headless.inject_failure("main", "show", "compositor busy");
  auto w = reveal_or_recreate_content_window(h.app());
  ASSERT_TRUE(w);
  EXPECT_FALSE(*main.is_minimized());
  EXPECT_TRUE(*main.is_focused());
  EXPECT_TRUE(log.contains("Failed to show content window main: compositor busy"));
}

TEST(ContentWindows, EmitHelpers) {
  LogCapture log;
  Headless h;
  h.window("velm-pet");
  // This helper drops the event with a log line when no content window is open; the pet window
  // does not count as a receiver.
  emit_to_content_window_if_open(h.app(), "menu-action", "x");
  EXPECT_TRUE(h.events_named("menu-action").empty());
  EXPECT_TRUE(log.contains("No content window for event `menu-action`"));
  EXPECT_TRUE(h.app().window_labels().size() == 1);  // nothing created

  // No content window: the first event starts one, and both events reach it
  // once it exists; a second window is not started meanwhile.
  emit_to_content_window(h.app(), "menu-action", "y");
  emit_to_content_window(h.app(), "menu-action", "y2");
  ASSERT_TRUE(wait_for_content_window_creations(std::chrono::seconds(30)));
  EXPECT_TRUE(h.app().window("main-2"));
  EXPECT_FALSE(h.app().window("main-3"));
  EXPECT_EQ(h.events_named("menu-action").size(), 2u);
  EXPECT_TRUE(log.contains("No content window found; recreating. Available: [\"velm-pet\"]"));

  // main-2 exists by now, so this event goes out at once and needs no waiting.
  emit_to_content_window(h.app(), "menu-action", "z");
  auto sent = h.events_named("menu-action");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, "y");
  EXPECT_EQ(sent[1].payload, "y2");
  EXPECT_EQ(sent[2].payload, "z");
  EXPECT_EQ(sent[2].window, "*");  // application-wide

  // Events go to the whole application, so the failure is set on "*", though the log names the
  // content window that was chosen.
  h.headless.inject_failure("*", "emit", "bridge down");
  emit_to_content_window_if_open(h.app(), "menu-action", "w");
  EXPECT_TRUE(log.contains("Failed to emit `menu-action` to main-2: bridge down"));
}

// With no tray icon to bring it back, the last window is minimised instead.
TEST(ContentWindows, LastContentWindowWithoutATrayIsMinimised) {
  LogCapture log;
  Headless h;
  h.window("main");
  ASSERT_TRUE(h.headless.start(on_run_event));
  h.headless.user_close("main");
  // Runs the queued close request; without it the window's state would not have changed yet.
  h.headless.pump();
  ASSERT_TRUE(h.app().window("main"));
  EXPECT_TRUE(*h.app().window("main")->is_visible());
  EXPECT_TRUE(*h.app().window("main")->is_minimized());
  EXPECT_TRUE(log.contains("Last content window `main` close requested; no tray icon is shown, minimising"));
}

TEST(ContentWindows, LastContentWindowHidesToTray) {
  LogCapture log;
  Headless h;
  h.window("main");
  h.window("main-2");
  h.window("velm-pet");
  // The tray must exist before the close request, since its presence decides between hiding and
  // minimising.
  ASSERT_TRUE(h.app().create_tray(shell::TrayConfig{}));
  ASSERT_TRUE(h.headless.start(on_run_event));
  // main is still open, so main-2 may really close. Afterwards main counts as the last content
  // window, although the pet window remains.
  h.headless.user_close("main-2");
  h.headless.pump();
  EXPECT_FALSE(h.app().window("main-2"));
  EXPECT_TRUE(log.contains("Extra content window `main-2` closing"));

  h.headless.user_close("main");
  h.headless.pump();
  ASSERT_TRUE(h.app().window("main"));
  EXPECT_FALSE(*h.app().window("main")->is_visible());
  EXPECT_TRUE(log.contains("Last content window `main` close requested; hiding to tray"));

  h.headless.user_close("velm-pet");  // not a content window: closes
  h.headless.pump();
  EXPECT_FALSE(h.app().window("velm-pet"));
}

TEST(ContentWindows, ClosingACapsuleKeepsHiddenWindowsHidden) {
  Headless h;
  h.window("main", false);
  h.window("main-2", true);
  h.window("capsule-7");
  ASSERT_TRUE(h.headless.start(on_run_event));
  // The last argument is the text put before an error. Closing a label that has no window, as at
  // the end of this test, counts as success.
  ASSERT_TRUE(close_window_keeping_hidden_content_windows(h.app(), "capsule-7", "Failed to close capsule window: "));
  h.headless.pump();
  EXPECT_FALSE(h.app().window("capsule-7"));
  EXPECT_FALSE(*h.app().window("main")->is_visible());
  EXPECT_TRUE(*h.app().window("main-2")->is_visible());
  EXPECT_TRUE(close_window_keeping_hidden_content_windows(h.app(), "capsule-8", "x: "));  // none: fine
}

}  // namespace
