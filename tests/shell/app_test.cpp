// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "runtime/runtime.h"
#include "test_support.h"

using namespace std::chrono_literals;
using shell_test::HeadlessFixture;

namespace {

struct Counter {
  int value = 0;
};
struct Other {
  std::string name;
};
// Stands for a type nobody registers: try_state answers null for it, while state ends the process.
struct NeverManaged {};

// GoogleTest builds a new fixture for each test, so windows, listeners, recorded events and
// managed state from one test are not seen by the next. The base supplies the app, headless and
// dir members used below.
class AppTest : public ::testing::Test, public HeadlessFixture {};

}  // namespace

TEST_F(AppTest, ManagedStateIsOneSharedInstancePerType) {
  auto counter = std::make_shared<Counter>();
  app.manage(counter);
  app.manage(std::make_shared<Other>(Other{"x"}));
  EXPECT_EQ(app.state<Counter>(), counter);
  shell::App copy = app;  // every copy reaches the same application
  copy.state<Counter>()->value = 5;
  EXPECT_EQ(counter->value, 5);
  EXPECT_EQ(app.state<Other>()->name, "x");
  EXPECT_EQ(app.try_state<NeverManaged>(), nullptr);
}

TEST(AppDeathTest, RegisteringAStateTypeTwiceStopsTheProgram) {
  // The threadsafe style starts the test program again for each death check instead of only
  // forking, so the child runs this body from the top until it reaches its own statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A dying child never removes the folders it made: they are made inside
  // one of this process's, which goes with everything in it.
  test_support::TempDir scratch;
  // Has to be set before the first EXPECT_DEATH, because a child takes its environment from this
  // process at the moment it starts.
  test_support::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  // The fixture is built inside the statement, so the application that dies exists in the child
  // alone. The text is a regular expression matched against the child's error output, and the .*
  // leaves room for the namespace in front of Counter.
  EXPECT_DEATH(
      {
        HeadlessFixture f;
        f.app.manage(std::make_shared<Counter>());
        f.app.manage(std::make_shared<Counter>());
      },
      "state of type .*Counter is already managed");
  EXPECT_DEATH(
      {
        HeadlessFixture f;
        f.app.state<NeverManaged>();
      },
      "NeverManaged is not managed");
  EXPECT_DEATH(
      {
        HeadlessFixture f;
        f.app.register_scheme("localfile", [](auto&&...) {});
        f.app.register_scheme("localfile", [](auto&&...) {});
      },
      "URI scheme `localfile` is already registered");
}

TEST_F(AppTest, EmittedEventsAreRecordedAndReachListeners) {
  ASSERT_TRUE(app.create_window("main", {}));
  std::vector<shell::Event> heard;
  // The id is kept because unlisten needs it at the end of the test.
  auto id = app.listen("stt:progress", [&](const shell::Event& e) { heard.push_back(e); });
  std::vector<shell::RecordedEvent> subscribed;
  headless.on_event([&](const shell::RecordedEvent& e) { subscribed.push_back(e); });

  ASSERT_TRUE(app.emit("stt:progress", {{"stage", "convert"}}));
  ASSERT_TRUE(app.emit_to("main", "stt:progress", 50));
  ASSERT_TRUE(app.window("main")->emit("menu-action", "open"));  // plain emit through a window
  // An unknown label is an error and leaves no trace: neither the recorded events nor the heard
  // list below counts this call.
  auto missing = app.emit_to("main-2", "stt:progress", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window `main-2` not found");

  auto events = headless.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "stt:progress");
  // A broadcast is recorded under the window name *, a targeted emit under the label of its
  // window.
  EXPECT_EQ(events[0].window, "*");
  EXPECT_EQ(events[0].payload, nlohmann::ordered_json({{"stage", "convert"}}));
  EXPECT_EQ(events[1].window, "main");
  EXPECT_EQ(events[1].payload, 50);
  EXPECT_EQ(events[2].event, "menu-action");
  // Emitting through a window object is still a broadcast, so this is * and not main.
  EXPECT_EQ(events[2].window, "*");
  EXPECT_EQ(subscribed.size(), 3u);

  // The two are the broadcast and the emit to main. The application's listener hears targeted
  // events as well, and the target tells them apart.
  ASSERT_EQ(heard.size(), 2u);  // only its own event name
  EXPECT_EQ(heard[1].target, "main");

  app.unlisten(id);
  // Emitting with no listener left still succeeds, and the count stays at 2 because unlisten has
  // taken effect.
  ASSERT_TRUE(app.emit("stt:progress", nullptr));
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(AppTest, AppEventsReachListenersButNotWindows) {
  std::vector<nlohmann::ordered_json> links;
  app.listen(shell::kDeepLinkEvent, [&](const shell::Event& e) { links.push_back(e.payload); });
  app.emit_app_event(shell::kDeepLinkEvent, nlohmann::ordered_json::array({"velm://x"}));
  EXPECT_EQ(links, std::vector<nlohmann::ordered_json>{nlohmann::ordered_json::array({"velm://x"})});
  // The headless record holds what was sent to windows, so an event meant for the application
  // alone must not appear in it.
  EXPECT_TRUE(headless.events().empty());
}

TEST_F(AppTest, FailedEmitReportsTheErrorAndRecordsNothing) {
  ASSERT_TRUE(app.create_window("main", {}));
  // Makes the broadcast below fail with this text, which the caller must get back unchanged.
  headless.inject_failure("*", "emit", "bridge gone");
  int heard = 0;
  app.listen("x", [&](const shell::Event&) { ++heard; });
  auto sent = app.emit("x", 1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "bridge gone");
  // The application's own listeners are skipped too when the send fails, so nobody acts on an
  // event that the windows never got.
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(headless.events().empty());
}

TEST_F(AppTest, MainThreadQueueRunsInOrderOnTheMainThread) {
  std::vector<int> order;
  bool on_main = false;
  EXPECT_FALSE(app.is_main_thread());  // nothing claimed the main thread yet
  for (int i = 0; i < 5; ++i) app.run_on_main_thread([&, i] { order.push_back(i); });
  app.run_on_main_thread([&] {
    on_main = app.is_main_thread();
    app.run_on_main_thread([&] { order.push_back(99); });  // queued from a job: same pump
  });
  std::thread other([&] { app.run_on_main_thread([&] { order.push_back(5); }); });
  // Joining before the pump fixes the order: 5 is already queued when pumping begins, while 99 is
  // added during it and so comes last.
  other.join();
  // Eight jobs: five from the loop, the one that checks the thread, the 5 from the other thread,
  // and the 99 queued while pumping.
  EXPECT_EQ(headless.pump(), 8u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 99}));
  // The thread that calls pump counts as the main thread while the jobs run.
  EXPECT_TRUE(on_main);
  EXPECT_EQ(headless.pump(), 0u);
}

TEST_F(AppTest, RunCallsSetupOnceServesTheQueueAndDeliversExitLast) {
  std::vector<std::string> log;
  std::mutex mutex;
  // Both the test thread and the loop thread may reach the log, hence the lock.
  auto note = [&](std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  };
  ASSERT_TRUE(app.add_plugin({.name = "first", .setup = [&](const shell::App&) -> runtime::Result<void> {
                                note("plugin setup");
                                return {};
                              }}));
  // The hook runs after the setup of plug-ins added beforehand and before Ready, as the log at the
  // end shows.
  app.set_setup_hook([&](const shell::App& a) -> runtime::Result<void> {
    note("setup");
    // A plug-in added while running sets up at once.
    auto late = a.add_plugin({.name = "late", .setup = [&](const shell::App&) -> runtime::Result<void> {
                                note("late plugin");
                                return {};
                              }});
    EXPECT_TRUE(late);
    return {};
  });

  std::atomic<int> exit_events{0};
  int code = -1;
  // run returns only once an exit is requested, so it gets a thread of its own, and that thread
  // becomes the main thread.
  std::thread loop([&] {
    code = headless.run([&](const shell::App&, const shell::RunEvent& e) {
      if (e.kind == shell::RunEvent::Kind::Ready) note("ready");
      if (e.kind == shell::RunEvent::Kind::Exit) {
        ++exit_events;
        note("exit " + std::to_string(e.exit_code));
      }
    });
  });
  runtime::OneShot<bool> ran_on_loop;
  // This may be queued before the loop thread has begun its setup. The log still expects ready
  // first, so early jobs have to be held until the start is complete.
  app.run_on_main_thread([&, ran_on_loop]() mutable {
    note("job");
    ran_on_loop.set(app.is_main_thread());
  });
  // Waiting here makes sure the job has run before the exit is requested, so the place of job in
  // the log does not depend on timing.
  EXPECT_EQ(ran_on_loop.wait_for(30s), true);
  app.exit(3);
  app.exit(4);  // the first request decides
  // The join also makes the plain variable code, written by the loop thread, readable below.
  loop.join();

  EXPECT_EQ(code, 3);
  EXPECT_EQ(exit_events, 1);
  EXPECT_EQ(headless.exit_code(), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"plugin setup", "setup", "late plugin", "ready", "job", "exit 3"}));
}

TEST_F(AppTest, FailingSetupEndsTheStart) {
  app.set_setup_hook([](const shell::App&) -> runtime::Result<void> { return runtime::Err("no tray"); });
  auto started = headless.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no tray");
  // A failed start uses up the one attempt as well.
  EXPECT_FALSE(headless.start());  // only once
}

TEST_F(AppTest, FailingPluginSetupNamesThePlugin) {
  ASSERT_TRUE(app.add_plugin({.name = "updater", .setup = [](const shell::App&) -> runtime::Result<void> {
                                return runtime::Err("bad key");
                              }}));
  // Names are compared when the plug-in is added, so the duplicate is refused before any setup has
  // run.
  auto dup = app.add_plugin({.name = "updater"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "plugin `updater` is already added");
  // The error from the first plug-in's setup comes out as exit code 1, and run returns without
  // waiting for an exit request.
  EXPECT_EQ(headless.run(), 1);
}

TEST_F(AppTest, ExitWithoutLoopIsDeliveredByPump) {
  std::vector<int> codes;
  ASSERT_TRUE(headless.start([&](const shell::App&, const shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::Exit) codes.push_back(e.exit_code);
  }));
  // Code 0 is a request like any other. The first pump delivers it and the second finds nothing
  // more, which leaves a single entry.
  app.exit(0);
  headless.pump();
  headless.pump();
  EXPECT_EQ(codes, std::vector<int>{0});
}

TEST_F(AppTest, MenuAndTrayClicksReachTheirHandlers) {
  shell::Menu menu{{shell::MenuItem::submenu(
      "File", {shell::MenuItem::item("new-window", "New Window", "CmdOrCtrl+N"), shell::MenuItem::separator(),
               shell::MenuItem::check("dark", "Dark", true)})}};
  ASSERT_TRUE(app.set_menu(menu));
  auto current = app.menu();
  ASSERT_TRUE(current);
  // The item lies inside the File submenu, so the search has to go below the top level.
  const auto* item = current->find("new-window");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->accelerator, "CmdOrCtrl+N");
  EXPECT_TRUE(current->find("dark")->checked);
  EXPECT_EQ(current->find("missing"), nullptr);

  std::vector<std::string> clicks;
  app.on_menu_event([&](const shell::App&, const std::string& id) { clicks.push_back("app:" + id); });
  shell::TrayConfig own;
  own.id = "main-tray";
  own.menu = shell::Menu{{shell::MenuItem::item("quit", "Quit")}};
  own.on_menu_event = [&](const shell::App&, const std::string& id) { clicks.push_back("tray:" + id); };
  own.on_tray_event = [&](const shell::App&, const shell::TrayEvent& e) {
    clicks.push_back("icon:" + e.tray_id);
  };
  ASSERT_TRUE(app.create_tray(own));
  EXPECT_FALSE(app.create_tray(own));  // one tray per id
  ASSERT_TRUE(app.create_tray({.id = "plain"}));

  headless.click_menu_item("new-window");
  headless.click_menu_item("quit", "main-tray");
  headless.click_menu_item("show", "plain");  // no handler of its own: the app's
  headless.click_tray({.tray_id = "main-tray"});
  headless.pump();
  // A tray's own handler replaces the application's for that tray: quit is logged once, as
  // tray:quit, with no app:quit beside it.
  EXPECT_EQ(clicks, (std::vector<std::string>{"app:new-window", "tray:quit", "app:show", "icon:main-tray"}));

  ASSERT_TRUE(app.set_tray_menu("main-tray", shell::Menu{{shell::MenuItem::item("about", "About")}}));
  EXPECT_NE(app.tray("main-tray")->menu->find("about"), nullptr);
  EXPECT_FALSE(app.set_tray_menu("nope", {}));
  EXPECT_TRUE(app.remove_tray("plain"));
  EXPECT_FALSE(app.tray("plain"));

  headless.inject_failure("*", "set_menu", "menu refused");
  EXPECT_EQ(app.set_menu({}).error(), "menu refused");
  EXPECT_NE(app.menu()->find("new-window"), nullptr);  // the old menu stays
}

TEST_F(AppTest, SecondLaunchOffersALoneDeepLinkThenCallsTheHandler) {
  // The fixture's app is not used here because the link schemes are given when the application is
  // built.
  shell::HeadlessApp linked(shell::AppConfig{.deep_link_schemes = {"velmora-desktop", "velm"}},
                            shell::Paths::under(dir.path()));
  const auto& a = linked.app();
  std::vector<std::string> seen;
  a.listen(shell::kDeepLinkEvent, [&](const shell::Event& e) { seen.push_back("link:" + e.payload.dump()); });
  a.on_second_instance([&](const shell::App&, const std::vector<std::string>& args, const std::string& cwd) {
    seen.push_back("args:" + std::to_string(args.size()) + ":" + cwd);
  });
  // The scheme is matched without regard to case, so VELM fits velm, yet the link is passed on as
  // typed. The handler is still called after the link event.
  linked.simulate_second_instance({"/usr/bin/velmora", "VELM://summarize?x=1"}, "/home/u");
  linked.simulate_second_instance({"/usr/bin/velmora", "https://example.com"}, "/tmp");
  // With three arguments the link is not alone, so only the handler hears of this launch.
  linked.simulate_second_instance({"/usr/bin/velmora", "--url", "velm://x"}, "/tmp");
  EXPECT_TRUE(seen.empty());  // delivered on the main thread
  linked.pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"link:[\"VELM://summarize?x=1\"]", "args:2:/home/u", "args:2:/tmp",
                                            "args:3:/tmp"}));
}

TEST_F(AppTest, DesktopServicesAreRecorded) {
  shell::DialogRequest pick{.kind = shell::DialogRequest::Kind::OpenFolder, .title = "Choose"};
  EXPECT_TRUE(app.show_dialog(pick).cancelled);  // default answer
  headless.push_dialog_answer(shell::DialogResult::ok({"/data/a"}));
  // An answer without paths still counts as accepted, which is what the Confirm dialog below
  // relies on.
  headless.push_dialog_answer(shell::DialogResult::ok());
  auto first = app.show_dialog(pick);
  EXPECT_FALSE(first.cancelled);
  EXPECT_EQ(first.paths, std::vector<std::string>{"/data/a"});
  EXPECT_FALSE(app.show_dialog({.kind = shell::DialogRequest::Kind::Confirm}).cancelled);
  // Both queued answers are used up by now, so the default, cancelled, applies again.
  EXPECT_TRUE(app.show_dialog(pick).cancelled);
  ASSERT_EQ(headless.dialogs().size(), 4u);
  EXPECT_EQ(headless.dialogs()[0].title, "Choose");

  ASSERT_TRUE(app.open_url("https://example.com"));
  ASSERT_TRUE(app.reveal_path("/data/a.mp4"));
  EXPECT_EQ(headless.opened(), (std::vector<std::string>{"https://example.com", "reveal:/data/a.mp4"}));

  ASSERT_TRUE(app.write_clipboard("copied"));
  EXPECT_EQ(app.read_clipboard(), "copied");

  ASSERT_TRUE(app.notify({.title = "Done", .body = "Transcript ready"}));
  ASSERT_EQ(headless.notifications().size(), 1u);
  EXPECT_EQ(headless.notifications()[0].body, "Transcript ready");
}

TEST(Paths, FollowXdgVariablesAndUserDirs) {
  shell_test::TempDir dir;
  auto home = dir.path() / "home";
  auto config = dir.path() / "cfg";
  std::filesystem::create_directories(config);
  {
    // The inner block closes the stream, which writes the file out before from_environment reads
    // it.
    std::ofstream dirs(config / "user-dirs.dirs");
    dirs << "# written by xdg-user-dirs-update\n"
         << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
         << "XDG_DOWNLOAD_DIR=\"/mnt/dl\"\n"
         << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
  }
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // The XDG rules accept absolute paths only, so this value is passed over and app_data falls back
  // to .local/share under the home folder.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  unsetenv("XDG_CACHE_HOME");
  auto p = shell::Paths::from_environment("co.velmora.desktop");
  EXPECT_EQ(p.app_data, home / ".local/share/co.velmora.desktop");
  EXPECT_EQ(p.app_config, config / "co.velmora.desktop");
  EXPECT_EQ(p.app_cache, home / ".cache/co.velmora.desktop");
  EXPECT_EQ(p.app_log, home / ".local/share/co.velmora.desktop/logs");
  EXPECT_EQ(p.pictures, home / "Bilder");
  EXPECT_EQ(p.downloads, "/mnt/dl");
  EXPECT_EQ(p.documents, home);  // "$HOME/" names the home folder itself, as GLib reads it
  // The file has no entry for videos, so the default folder name under home is used.
  EXPECT_EQ(p.videos, home / "Videos");

  // Empty paths turn into an error that names the folder, not into an empty path a caller might go
  // on to use.
  shell::PathResolver resolver(shell::Paths{});
  ASSERT_FALSE(resolver.app_data_dir());
  EXPECT_EQ(resolver.app_data_dir().error(), "unknown path: app data");
}
