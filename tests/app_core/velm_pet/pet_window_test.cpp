// The pet on the headless shell, through the real plug-in, its run-event
// hook and the command dispatch: where it opens, how it moves, grows and
// shrinks, what it remembers across a restart, the launch task, a switch
// racing a move, and links dropped on it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app_core/content_windows.h"
#include "app_core/lib/dispatch.h"
#include "app_core/velm_pet/pet_state.h"
#include "app_core/velm_pet/pet_window.h"
#include "app_core/velm_pet/plugin.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace app_core::velm_pet;
using Json = nlohmann::ordered_json;
using test_support::eventually;
using test_support::read_file;
using test_support::TempDir;

constexpr const char* kPet = "velm-pet";

// One application on the headless shell, kept in `root` across restarts.
class PetApp {
 public:
  explicit PetApp(const fs::path& root, std::vector<shell::Monitor> monitors = {}) : headless_(shell::AppConfig{}, shell::Paths::under(root)) {
    if (!monitors.empty()) headless_.set_monitors(std::move(monitors));
    app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    EXPECT_TRUE(app_core::dispatch::register_program_plugins(app()));
    EXPECT_TRUE(headless_.start());
  }
  const shell::App& app() const { return headless_.app(); }
  shell::HeadlessApp& headless() { return headless_; }

  // A command through the dispatch; the test thread is the main thread, so
  // it runs the main-thread queue while it waits.
  Json call(const std::string& command, Json args = Json::object()) {
    auto pending = app().invoke(shell::InvokeMessage::from_wire(command, std::move(args)));
    for (int i = 0; i < 6000 && !pending.wait_for(std::chrono::milliseconds(10)); ++i) headless_.pump();
    headless_.pump();
    return test_support::reply_json(pending, std::chrono::seconds(1));
  }
  bool pet_open() const { return app().window(kPet).has_value(); }
  // The pet's outer frame: x, y, width, height in physical pixels.
  std::array<double, 4> frame() const {
    auto w = app().window(kPet);
    if (!w) return {-1, -1, -1, -1};
    auto p = w->outer_position();
    auto s = w->outer_size();
    return {double(p->x), double(p->y), double(s->width), double(s->height)};
  }
  void move(std::int32_t x, std::int32_t y) {
    headless_.move_window(kPet, {x, y});
    headless_.pump();
  }

 private:
  shell::HeadlessApp headless_;
};

using Frame = std::array<double, 4>;

// Whether `text` reaches the log: lines of the pet's launch task come after
// the window it opens, from another thread.
bool logged(const test_support::LogCapture& log, std::string_view text) {
  return eventually([&] { return log.text().find(text) != std::string::npos; });
}

TEST(PetWindow, WorkedExamples) {
  const shell::Monitor hd = shell::headless_monitor(0, 0, 1920, 1080, 1);  // work area 1920 x 1040
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::vector<shell::Monitor> monitors;
    std::function<void(PetApp&)> act;
    Frame frame;
    std::optional<std::string> file_after;  // none: the file is not written
    std::string log_line;                   // a line the log must hold
  } rows[] = {
      {"first launch without a file", std::nullopt, {hd}, [](PetApp&) {}, {1792, 876, 112, 148}, std::nullopt,
       "INFO app_core::velm_pet] [VelmPet] window created at (1792, 876)\n"},
      {"a move of the expanded window to the corner (1500, 900)", std::nullopt, {hd},
       [](PetApp& p) {
         ASSERT_EQ(p.call("pet_set_expanded", {{"expanded", true}}), Json({{"ok", nullptr}}));
         p.move(1200, 560);
       },
       {1200, 560, 300, 340}, "{\n  \"enabled\": true,\n  \"x\": 1388.0,\n  \"y\": 752.0\n}", ""},
      {"expanding then collapsing keeps the corner", std::nullopt, {hd},
       [](PetApp& p) {
         ASSERT_EQ(p.call("pet_set_expanded", {{"expanded", true}}), Json({{"ok", nullptr}}));
         EXPECT_EQ(p.frame(), (Frame{1604, 684, 300, 340}));
         ASSERT_EQ(p.call("pet_set_expanded", {{"expanded", false}}), Json({{"ok", nullptr}}));
       },
       {1792, 876, 112, 148}, "{\n  \"enabled\": true,\n  \"x\": 1792.0,\n  \"y\": 876.0\n}", ""},
      {"expanding in the top-left corner is clamped into the work area", std::nullopt, {hd},
       [](PetApp& p) {
         p.move(0, 0);
         ASSERT_EQ(p.call("pet_set_expanded", {{"expanded", true}}), Json({{"ok", nullptr}}));
         EXPECT_EQ(p.frame(), (Frame{0, 0, 300, 340}));
         ASSERT_EQ(p.call("pet_set_expanded", {{"expanded", false}}), Json({{"ok", nullptr}}));
       },
       {188, 192, 112, 148}, "{\n  \"enabled\": true,\n  \"x\": 188.0,\n  \"y\": 192.0\n}", ""},
      {"reset moves an open pet to the default corner, and the move is saved",
       R"({"enabled":true,"x":100,"y":120})", {hd},
       [](PetApp& p) {
         EXPECT_EQ(p.frame(), (Frame{100, 120, 112, 148}));
         ASSERT_EQ(p.call("pet_reset_position"), Json({{"ok", nullptr}}));
       },
       {1792, 876, 112, 148}, "{\n  \"enabled\": true,\n  \"x\": 1792.0,\n  \"y\": 876.0\n}",
       "[VelmPet] window created at (100, 120)\n"},
      {"reset keeps an expanded pet's size; the collapsed place for its corner, shown by no monitor, is not kept",
       std::nullopt, {hd},
       [](PetApp& p) {
         ASSERT_EQ(p.call("pet_set_expanded", {{"expanded", true}}), Json({{"ok", nullptr}}));
         ASSERT_EQ(p.call("pet_reset_position"), Json({{"ok", nullptr}}));
       },
       {1792, 876, 300, 340}, "{\n  \"enabled\": true,\n  \"x\": null,\n  \"y\": null\n}", ""},
      {"a saved position on a monitor that is gone", R"({"enabled":true,"x":2500,"y":300})", {hd},
       [](PetApp&) {}, {1792, 876, 112, 148}, std::nullopt, "[VelmPet] window created at (1792, 876)\n"},
      {"a saved position on the second monitor", R"({"enabled":true,"x":2500,"y":300})",
       {hd, shell::headless_monitor(1920, 0, 2560, 1440, 1, 40, "RIGHT")}, [](PetApp&) {}, {2500, 300, 112, 148},
       std::nullopt, "[VelmPet] window created at (2500, 300)\n"},
      {"a monitor at scale 1.5", std::nullopt, {shell::headless_monitor(0, 0, 2880, 1620, 1.5, 60)},
       [](PetApp&) {}, {2688, 1314, 168, 222}, std::nullopt, "[VelmPet] window created at (1792, 876)\n"},
      {"a monitor at scale 1.25 with a fractional work area", std::nullopt,
       {shell::headless_monitor(0, 0, 2400, 1350, 1.25, 51)}, [](PetApp&) {}, {2240, 1094, 140, 185},
       std::nullopt, "[VelmPet] window created at (1792, 875.2)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LogCapture log;
    TempDir root("velmora-pet-window");
    if (row.file) test_support::write_file(root / "config/velm-pet.json", *row.file);
    PetApp pet(root.path(), row.monitors);
    ASSERT_TRUE(eventually([&] { return pet.pet_open(); })) << "the pet did not open at launch";
    pet.headless().pump();
    row.act(pet);
    pet.headless().pump();
    EXPECT_EQ(pet.frame(), row.frame);
    if (row.file_after) {
      EXPECT_EQ(read_file(root / "config/velm-pet.json"), *row.file_after);
    } else if (!row.file) {
      EXPECT_FALSE(fs::exists(root / "config/velm-pet.json"));
    }
    // The launch task logs after the window is up.
    EXPECT_TRUE(logged(log, row.log_line)) << log.text();
    const auto record = pet.headless().window_record(kPet);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->config.url, "desktop-pet.html");
    EXPECT_EQ(record->config.title, "Velm");
  }
}

TEST(PetWindow, OptionsAndRememberingAcrossARestart) {
  TempDir root("velmora-pet-restart");
  {
    PetApp pet(root.path());
    ASSERT_TRUE(eventually([&] { return pet.pet_open(); }));
    const auto c = pet.headless().window_record(kPet)->config;
    EXPECT_EQ((std::vector<bool>{c.decorations, c.transparent, c.webview_transparent, c.shadow.value_or(true),
                                 c.resizable, c.always_on_top, c.visible_on_all_workspaces, c.skip_taskbar,
                                 c.focused, c.webview_focused, c.visible}),
              (std::vector<bool>{false, true, true, false, false, true, true, true, false, false, true}));
    pet.move(640, 400);
  }
  {
    test_support::LogCapture log;
    PetApp pet(root.path());
    ASSERT_TRUE(eventually([&] { return pet.pet_open(); }));
    EXPECT_EQ(pet.frame(), (Frame{640, 400, 112, 148}));
    EXPECT_TRUE(logged(log, "[VelmPet] window created at (640, 400)\n")) << log.text();
    // Opening again only shows the window: no second line.
    pet.headless().app().window(kPet)->hide();
    EXPECT_EQ(pet.call("pet_ensure"), Json({{"ok", true}}));
    EXPECT_TRUE(*pet.app().window(kPet)->is_visible());
    EXPECT_EQ(log.text().find("window created", log.text().find("window created") + 1), std::string::npos);
  }
}

TEST(PetWindow, LaunchTask) {
  const struct {
    const char* name;
    std::optional<std::string> file;
    bool opens;
    bool kept_aside;  // the file moved to velm-pet.json.bad as it was
  } rows[] = {
      {"switched on", R"({"enabled":true,"x":null,"y":null})", true, false},
      {"switched off", R"({"enabled":false,"x":10,"y":10})", false, false},
      {"no file", std::nullopt, true, false},
      {"garbage", "\x89PNG\r\n{{{", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LogCapture log;
    TempDir root("velmora-pet-launch");
    if (row.file) test_support::write_file(root / "config/velm-pet.json", *row.file);
    shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(root.path()));
    open_pet_on_startup(headless.app());  // the body of the task the plug-in's setup starts
    EXPECT_EQ(headless.app().window(kPet).has_value(), row.opens);
    const std::string text = log.text();
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_EQ(text.find("window created") != std::string::npos, row.opens) << text;
    // The launch writes the settings only after keeping aside a file that
    // did not read: the record it goes on with (the pet off), at once.
    const fs::path kept = root / (row.kept_aside ? "config/velm-pet.json.bad" : "config/velm-pet.json");
    EXPECT_EQ(fs::exists(kept), row.file.has_value());
    if (row.file && fs::exists(kept)) {
      EXPECT_EQ(test_support::read_file(kept), *row.file);
    }
    if (row.kept_aside) {
      EXPECT_EQ(test_support::read_file(root / "config/velm-pet.json"),
                "{\n  \"enabled\": false,\n  \"x\": null,\n  \"y\": null\n}");
    }
  }

  // A window that cannot be built: one error line, the switch unchanged.
  test_support::LogCapture log;
  TempDir root("velmora-pet-launch");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(root.path()));
  headless.inject_failure(kPet, "create", "no display");
  open_pet_on_startup(headless.app());
  EXPECT_NE(log.text().find("ERROR app_core::velm_pet] [VelmPet] open on startup failed: create pet window: no display\n"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(load_pet_config(headless.app()).enabled);
}

// The launch task's line reaches the log file the setup step opens after
// the plug-ins are set up, however long that step takes.
TEST(PetWindow, TheLaunchLineReachesTheLogTheSetupStepOpens) {
  logging::reset_logger_for_tests();
  TempDir root("velmora-pet-log");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(root.path()));
  ASSERT_TRUE(app_core::dispatch::register_program_plugins(headless.app()));
  std::optional<test_support::LogCapture> log;
  bool open_before_the_log = false;
  headless.app().set_setup_hook([&](const shell::App& app) -> runtime::Result<void> {
    // A slow setup step: the pet would have opened by now if it did not wait.
    open_before_the_log = eventually([&] { return app.window(kPet).has_value(); }, std::chrono::seconds(2));
    log.emplace();
    return {};
  });
  ASSERT_TRUE(headless.start());
  ASSERT_TRUE(eventually([&] { return headless.app().window(kPet).has_value(); }));
  EXPECT_FALSE(open_before_the_log);
  EXPECT_TRUE(logged(*log, "[VelmPet] window created at (")) << log->text();
}

TEST(PetWindow, CommandsAndTheirFailures) {
  TempDir root("velmora-pet-commands");
  PetApp pet(root.path());
  ASSERT_TRUE(eventually([&] { return pet.pet_open(); }));
  EXPECT_EQ(pet.call("pet_get_enabled"), Json({{"ok", true}}));

  // Geometry that cannot be read changes nothing.
  pet.headless().inject_failure(kPet, "outer_size", "gone");
  EXPECT_EQ(pet.call("pet_set_expanded", {{"expanded", true}}), Json({{"error", "pet window geometry unavailable"}}));
  pet.headless().clear_failures();
  // A resize the shell refuses: its text, and no move.
  pet.headless().inject_failure(kPet, "update", "refused by the window manager");
  EXPECT_EQ(pet.call("pet_set_expanded", {{"expanded", true}}), Json({{"error", "refused by the window manager"}}));
  EXPECT_EQ(pet.call("pet_reset_position"), Json({{"error", "refused by the window manager"}}));
  EXPECT_EQ(pet.frame(), (Frame{1792, 876, 112, 148}));
  pet.headless().clear_failures();
  // Without the current monitor the window grows around its corner, unclamped.
  pet.move(1900, 1000);
  pet.headless().inject_failure(kPet, "current_monitor", "unknown");
  EXPECT_EQ(pet.call("pet_set_expanded", {{"expanded", true}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(pet.frame(), (Frame{1712, 808, 300, 340}));
  pet.headless().clear_failures();
  // Without monitors the default corner is that of a 1440 x 900 desktop.
  pet.headless().inject_failure("*", "available_monitors", "no screen");
  pet.headless().inject_failure("*", "primary_monitor", "no screen");
  EXPECT_EQ(pet.call("pet_reset_position"), Json({{"ok", nullptr}}));
  EXPECT_EQ(pet.frame(), (Frame{1312, 736, 300, 340}));
  pet.headless().clear_failures();

  // Switched off: the window closes, ensure opens nothing and answers false.
  EXPECT_EQ(pet.call("pet_set_enabled", {{"enabled", false}}), Json({{"ok", nullptr}}));
  EXPECT_FALSE(pet.pet_open());
  EXPECT_EQ(pet.call("pet_ensure"), Json({{"ok", false}}));
  EXPECT_FALSE(pet.pet_open());
  EXPECT_EQ(pet.call("pet_set_expanded", {{"expanded", false}}), Json({{"error", "pet window missing"}}));
  EXPECT_EQ(pet.call("pet_reset_position"), Json({{"ok", nullptr}}));
  EXPECT_EQ(read_file(root / "config/velm-pet.json"), "{\n  \"enabled\": false,\n  \"x\": null,\n  \"y\": null\n}");
  EXPECT_EQ(pet.call("pet_set_enabled", {{"enabled", "yes"}}).dump(),
            R"({"error":"invalid args `enabled` for command `pet_set_enabled`: invalid type: string \"yes\", expected a boolean"})");
  EXPECT_EQ(pet.call("pet_set_expanded").dump(),
            R"({"error":"invalid args `expanded` for command `pet_set_expanded`: command pet_set_expanded missing required key expanded"})");

  // Switched on again: it opens where the default puts it.
  EXPECT_EQ(pet.call("pet_set_enabled", {{"enabled", true}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(pet.frame(), (Frame{1792, 876, 112, 148}));
  EXPECT_EQ(pet.call("pet_get_enabled"), Json({{"ok", true}}));

  // Minimised (it has no taskbar entry to come back from) or hidden: both
  // commands that find it open bring it back, without the focus.
  for (const char* command : {"pet_ensure", "pet_set_enabled"}) {
    SCOPED_TRACE(command);
    auto window = *pet.app().window(kPet);
    ASSERT_TRUE(window.minimize());
    ASSERT_TRUE(window.hide());
    EXPECT_EQ(pet.call(command, command == std::string("pet_ensure") ? Json::object() : Json{{"enabled", true}})
                  .contains("ok"),
              true);
    EXPECT_EQ(window.is_minimized(), false);
    EXPECT_EQ(window.is_visible(), true);
    EXPECT_EQ(window.is_focused(), false);
    EXPECT_EQ(pet.frame(), (Frame{1792, 876, 112, 148}));
  }

  // The main window: created when none is open, brought forward when one is.
  EXPECT_EQ(pet.call("pet_show_main"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] {
    pet.headless().pump();
    return app_core::find_content_window(pet.app()).has_value();
  }));
  const auto main = *app_core::find_content_window(pet.app());
  ASSERT_TRUE(main.hide());
  EXPECT_EQ(pet.call("pet_show_main"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(*main.is_visible());
  EXPECT_EQ(app_core::list_content_windows(pet.app()).size(), 1u);
}

// The settings' folder on a full disk (a real tmpfs, filled): a switch or a
// reset that cannot be saved answers why and changes nothing, the window
// included, and the next start has what the user last saved. Before, both
// answered {"ok":null}, the pet closed, and it came back at the next start.
TEST(PetWindow, ACommandWhoseSaveFailsAnswersTheFailure) {
  TempDir root("velmora-pet-full");
  test_support::SmallTmpfs config(root / "config", 256 * 1024);
  if (!config.mounted()) GTEST_SKIP() << config.refusal();
  const fs::path file = root / "config/velm-pet.json";
  const std::string saved = "{\n  \"enabled\": true,\n  \"x\": 100.0,\n  \"y\": 100.0\n}";
  test_support::write_file(file, saved);
  {
    PetApp pet(root.path());
    ASSERT_TRUE(eventually([&] { return pet.pet_open(); }));
    pet.headless().pump();
    config.leave_free(0);
    const std::string why = "could not save the pet's settings to " + file.string() + ": No space left on device";
    for (const auto& [command, args] : {std::pair<const char*, Json>{"pet_set_enabled", {{"enabled", false}}},
                                        std::pair<const char*, Json>{"pet_reset_position", Json::object()}}) {
      SCOPED_TRACE(command);
      const Json answer = pet.call(command, args);
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_EQ(answer["error"].get<std::string>().rfind(why, 0), 0u) << answer.dump();
      EXPECT_TRUE(pet.pet_open());
      EXPECT_EQ(pet.call("pet_get_enabled"), Json({{"ok", true}}));
      EXPECT_EQ(read_file(file), saved);
    }
    EXPECT_EQ(pet.frame()[0], 100);
    // With room again the switch is saved and made.
    config.leave_free(1 << 20);  // the filler goes
    EXPECT_EQ(pet.call("pet_set_enabled", {{"enabled", false}}), Json({{"ok", nullptr}}));
    EXPECT_FALSE(pet.pet_open());
  }
  PetApp again(root.path());
  again.headless().pump();
  EXPECT_FALSE(again.pet_open());
  EXPECT_EQ(again.call("pet_get_enabled"), Json({{"ok", false}}));
}

TEST(PetWindow, ASwitchRacingAMoveIsNeverLost) {
  TempDir root("velmora-pet-race");
  PetApp pet(root.path());
  ASSERT_TRUE(eventually([&] { return pet.pet_open(); }));
  for (int round = 0; round < 1000; ++round) {
    ASSERT_EQ(pet.call("pet_set_enabled", {{"enabled", true}}), Json({{"ok", nullptr}})) << round;
    pet.headless().move_window(kPet, {100 + round % 50, 200});
    // The switch runs on a worker while this (the main) thread delivers the move.
    auto off = pet.app().invoke(shell::InvokeMessage::from_wire("pet_set_enabled", Json{{"enabled", false}}));
    while (!off.wait_for(std::chrono::milliseconds(0))) pet.headless().pump();
    pet.headless().pump();
    ASSERT_EQ(test_support::reply_json(off), Json({{"ok", nullptr}})) << round;
    ASSERT_FALSE(load_pet_config(pet.app()).enabled) << round;
    auto on_disk = parse_pet_config(read_file(root / "config/velm-pet.json"));
    ASSERT_TRUE(on_disk) << round;
    ASSERT_FALSE(on_disk->enabled) << round;
    ASSERT_FALSE(pet.pet_open()) << round;
  }
}

TEST(PetWindow, DroppedLinksBecomeOneEvent) {
  test_support::LogCapture log;
  TempDir root("velmora-pet-drop");
  PetApp pet(root.path());
  ASSERT_TRUE(eventually([&] { return pet.pet_open(); }));
  ASSERT_TRUE(logged(log, "window created")) << log.text();
  ASSERT_TRUE(pet.app().create_window("main", {}));
  ASSERT_TRUE(pet.app().create_window("velm-pet-2", {}));
  const fs::path files = root / "drops";
  test_support::write_file(files / "a.url", "[InternetShortcut]\r\nURL=https://example.com/A\r\n");
  test_support::write_file(files / "photo.png", "\x89PNG\r\n\x1a\nhttp://example.com/not-a-link");
  test_support::write_file(files / "b.WEBLOC", "<plist><dict><key>URL</key><string>http://example.com/B</string></dict></plist>");
  test_support::write_file(files / "notes.txt", "URL=https://example.com/txt");
  fs::create_directories(files / "folder.url");
  pet.headless().pump();
  pet.headless().clear_events();

  // Only the pet's own drops count, and only files that hold a link.
  pet.headless().drop_files("main", {(files / "a.url").string()});
  pet.headless().drop_files("velm-pet-2", {(files / "a.url").string()});
  pet.headless().drop_files(kPet, {(files / "notes.txt").string(), (files / "folder.url").string(),
                                   (files / "photo.png").string()});
  pet.headless().pump();
  EXPECT_TRUE(pet.headless().events().empty());
  EXPECT_EQ(log.text().find("[VelmPet]", log.text().find("window created") + 1), std::string::npos) << log.text();

  std::vector<Json> heard;
  pet.app().listen("velm-pet:command", [&](const shell::Event& e) { heard.push_back(e.payload); });
  pet.headless().drop_files(kPet, {(files / "a.url").string(), (files / "photo.png").string(),
                                   (files / "b.WEBLOC").string()});
  pet.headless().pump();
  const Json payload = {{"type", "drop-text"}, {"text", "https://example.com/A\nhttp://example.com/B"}};
  const auto events = pet.headless().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "velm-pet:command");
  EXPECT_EQ(events[0].window, "*");
  EXPECT_EQ(events[0].payload.dump(), payload.dump());
  EXPECT_EQ(heard, std::vector<Json>{payload});
  EXPECT_NE(log.text().find("INFO app_core::velm_pet] [VelmPet] text dropped (42 chars)\n"), std::string::npos);

  pet.headless().inject_failure("*", "emit", "no web view");
  pet.headless().drop_files(kPet, {(files / "a.url").string()});
  pet.headless().pump();
  EXPECT_NE(log.text().find("ERROR app_core::velm_pet] [VelmPet] emit drop-text failed: no web view\n"),
            std::string::npos);
}

}  // namespace
