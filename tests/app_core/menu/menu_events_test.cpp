// Clicks on the headless shell: menu actions, tray actions, the theme
// refresh of the tray and the menu-language command.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_core/content_windows.h"
#include "app_core/lib/run_events.h"
#include "app_core/menu/menu_actions.h"
#include "app_core/tray/tray.h"
#include "app_core/tray/tray_events.h"
#include "runtime/log.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Feeds menu choices, tray icon events and theme changes into a headless shell and compares the
// events, log lines, opened paths and window states that result. SetUp builds an app through
// make_app(), and a test then calls start() to connect the handlers, optionally with a window and
// a tray. click() and theme() pump the loop after each input, so its queued effects are there when
// the test looks. The tray state and the logger outlive a single app and are therefore reset
// around each one. Window creation and opening the log folder finish later, so tests wait or poll
// for them.
class MenuEvents : public ::testing::Test {
 protected:
  void SetUp() override { make_app("co.velmora.desktop"); }
  // Waits for window creations first, since one still running could need the shell that is
  // destroyed further down.
  void TearDown() override {
    app_core::wait_for_content_window_creations(std::chrono::seconds(30));
    logging::reset_logger_for_tests();
    headless_.reset();
    app_core::tray::reset_tray_menu_state_for_tests();
  }

  // Also called by tests that need another identifier, so it drops the previous shell and tray
  // state first. The locale variables are fixed before the new shell is built: LANGUAGE and the
  // LC_ variables would override LANG, and labels would follow the machine running the test.
  void make_app(const std::string& identifier) {
    headless_.reset();
    app_core::tray::reset_tray_menu_state_for_tests();
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    headless_.emplace(shell::AppConfig{identifier}, shell::Paths::under(root_));
    logging::reset_logger_for_tests();
    fs::create_directories(root_ / "data");
    // Empties the log, so that count() starts from zero for each app.
    std::ofstream(root_ / "test.log", std::ios::trunc).close();
    ASSERT_TRUE(logging::install_file_logger((root_ / "test.log").string(), logging::Filter::parse("info")));
  }

  // What the setup step does for menus and tray, then the event loop.
  void start(bool with_main = true, bool with_tray = true) {
    if (with_main) {
      ASSERT_TRUE(app().create_window("main", {}).has_value());
    }
    app().on_menu_event(app_core::on_menu_event);
    if (with_tray) {
      ASSERT_TRUE(app_core::tray::create_tray(app()).has_value());
    }
    ASSERT_TRUE(headless_->start(app_core::on_run_event).has_value());
    headless_->pump();
    // Drops the events of startup only. The log is kept, so counts of log lines include those
    // written while the tray was created.
    headless_->clear_events();
  }

  // Reads the file anew on each call, which lets polling loops see lines added in the meantime.
  std::string log() const {
    std::ifstream in(root_ / "test.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts plain substring matches, moving on by one character, so overlapping ones count too:
  // "aa" occurs twice in "aaa". A needle ending in a newline pins the end of the line.
  std::size_t count(const std::string& needle) const {
    std::string text = log();
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }
  // "name=payload" for every recorded event.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // dump() keeps JSON notation: a string payload has its quotes, as in menu-action="about", and
    // an absent one reads null.
    for (const auto& e : headless_->events()) out.push_back(e.event + "=" + e.payload.dump());
    return out;
  }
  // A menu bar choice leaves tray out; a choice from the tray's menu names its icon, such as
  // "main-tray".
  void click(const std::string& id, const std::string& tray = {}) {
    headless_->click_menu_item(id, tray);
    headless_->pump();
  }
  void theme(const std::string& label, shell::Theme t) {
    headless_->set_theme(label, t);
    headless_->pump();
  }
  const shell::App& app() { return headless_->app(); }

  test_support::TempDir tmp_{"velmora-menu"};
  // Taken from tmp_, so it must be declared after it.
  fs::path root_ = tmp_.path();
  // Optional so that make_app() can replace the shell within a test. As the last member it is
  // destroyed before the directory it uses.
  std::optional<shell::HeadlessApp> headless_;
};

using Events = std::vector<std::string>;

TEST_F(MenuEvents, MenuBarItemsBecomeMenuActionsAndTheTrayHearsThemToo) {
  start();
  const std::pair<const char*, const char*> cases[] = {
      {"open_file", "menu-action=\"open-file\""},
      {"zoom_in", "menu-action=\"zoom-in\""},
      {"switch_route", "menu-action=\"about\""},
      {"about", "menu-action=\"about\""},
      {"keyboard_shortcuts", "menu-action=\"keyboard-shortcuts\""},
      {"check_updates", "menu-action=\"check-updates\""},
      {"detailed_summary", "menu-action=\"detailed-summary\""},
  };
  for (auto [id, event] : cases) {
    headless_->clear_events();
    click(id);
    // Comparing the whole list also proves that none of these ids produces a tray-action.
    EXPECT_EQ(events(), Events{event}) << id;
  }
  std::string text = log();
  EXPECT_NE(text.find("INFO app_core::menu] Menu event: open_file\n"), std::string::npos);
  EXPECT_NE(text.find("INFO app_core::menu] Menu action: open-file\n"), std::string::npos);
  // The tray handler hears menu bar choices as well and logs the ids it does not know.
  EXPECT_NE(text.find("INFO app_core::tray] Unhandled tray menu event: open_file\n"), std::string::npos);
  EXPECT_NE(text.find("INFO app_core::menu] Checking for updates...\n"), std::string::npos);

  // An id both handlers know yields both events, the menu's first.
  headless_->clear_events();
  click("global_search");
  EXPECT_EQ(events(), (Events{"menu-action=\"global-search\"", "tray-action=\"global-search\""}));
  headless_->clear_events();
  click("quick_summary");
  EXPECT_EQ(events(), (Events{"menu-action=\"quick-summary\"", "tray-action=\"quick-summary\""}));
  headless_->clear_events();
  click("flash_capsule");
  // This action name is not the id with its underscores replaced, and both handlers must use the
  // same one.
  EXPECT_EQ(events(), (Events{"menu-action=\"rizod-ivodura\"", "tray-action=\"rizod-ivodura\""}));
}

TEST_F(MenuEvents, WithoutAContentWindowOpenOnlyRoutesSendNothingAndRevealRoutesCreateOneThatGetsTheAction) {
  start(/*with_main=*/false);
  click("zoom_in");
  click("check_updates");
  EXPECT_TRUE(events().empty());
  // The handler itself ran; only the event was held back for want of a window.
  EXPECT_EQ(count("Checking for updates..."), 1u);
  click("open_file");
  ASSERT_TRUE(app_core::wait_for_content_window_creations(std::chrono::seconds(30)));
  headless_->pump();
  EXPECT_TRUE(app().window("main-2").has_value()) << "a content window was started";
  // The action waited for the new window instead of being lost.
  auto all = events();
  // Counted instead of comparing the whole list, so other events from creating the window do not
  // matter. One means neither lost nor sent twice.
  EXPECT_EQ(std::count(all.begin(), all.end(), "menu-action=\"open-file\""), 1) << all.size();
}

TEST_F(MenuEvents, UnknownIdsAreLoggedByBothHandlers) {
  start();
  // Differs from the known open_file in letter case alone, so ids are matched exactly.
  click("Open_File");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(count("] Menu event: Open_File\n"), 1u);
  EXPECT_EQ(count("app_core::menu] Unhandled menu event: Open_File\n"), 1u);
  EXPECT_EQ(count("app_core::tray] Unhandled tray menu event: Open_File\n"), 1u);
}

TEST_F(MenuEvents, SelfAndBrowserActions) {
  start();
  click("visit_website");
  click("user_guide");
  ::setenv("LANG", "zh_TW.UTF-8", 1);
  // LANG was changed after the app started, so the address follows the locale at the time of the
  // click: zh_TW leads to the Chinese form.
  click("feedback");
  auto opened = headless_->opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], app_core::menu::kWebsiteUrl);
  EXPECT_EQ(opened[1], app_core::menu::kUserGuideUrl);
  EXPECT_EQ(opened[2], app_core::menu::kChineseFeedbackUrl);
  EXPECT_EQ(count("] Opening URL: " + std::string(app_core::menu::kWebsiteUrl)), 1u);

  click("open_log_folder");
  // The folder is opened by a task of its own; this waits up to 600 times 50 ms, or 30 seconds.
  for (int i = 0; i < 600 && headless_->opened().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(headless_->opened().size(), 4u);
  EXPECT_EQ(fs::path(headless_->opened()[3]), root_ / "data");

  click("new_window");
  ASSERT_TRUE(app_core::wait_for_content_window_creations(std::chrono::seconds(30)));
  EXPECT_TRUE(app().window("main-2").has_value());

  click("exit");
  EXPECT_EQ(headless_->exit_code(), 0);
}

TEST_F(MenuEvents, LogFolderTaskLogsOneErrorLineEvenWhenOnlyErrorsPass) {
  // Replaces the info-level logger that make_app() installed, so only error lines reach the file.
  logging::reset_logger_for_tests();
  ASSERT_TRUE(logging::install_file_logger((root_ / "test.log").string(), logging::Filter::parse("error")));
  fs::remove_all(root_ / "data");  // the task creates it before opening it
  start();
  // Makes the shell's open step fail with this text, which must come back at the end of the logged
  // line.
  headless_->inject_failure("*", "open", "no file manager");
  click("open_log_folder");
  // The middle part, "opening the log folder failed", is Chinese even though the test runs under
  // an English locale.
  const std::string line = "ERROR app_core::menu] Failed to open log folder: 打开日志文件夹失败: no file manager\n";
  for (int i = 0; i < 600 && count(line) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(line), 1u) << log();
  // The directory was removed above, so the task created it again before the open failed.
  EXPECT_TRUE(fs::is_directory(root_ / "data"));
  EXPECT_EQ(count("] Menu event:"), 0u);  // info lines are filtered out
}

TEST_F(MenuEvents, TrayMenuChoices) {
  // Must come before start(), because handlers, window and tray belong to the shell being replaced
  // here.
  make_app("app.lumadesk.desktop");
  start();
  click("upload_file", "main-tray");
  click("paste_clipboard_url", "main-tray");
  click("preferences", "main-tray");
  // Only preferences is known to both handlers, so three clicks give four events, the menu's ahead
  // of the tray's.
  EXPECT_EQ(events(), (Events{"tray-action=\"upload-file\"", "tray-action=\"paste-clipboard-url\"",
                              "menu-action=\"preferences\"", "tray-action=\"preferences\""}));
  // The line is written for preferences but not for upload-file, although both send a tray-action.
  EXPECT_EQ(count("] Executing action: upload-file"), 0u);
  EXPECT_EQ(count("] Executing action: preferences\n"), 1u);
  EXPECT_EQ(count("app_core::menu] Unhandled menu event: upload_file\n"), 1u);

  headless_->clear_events();
  // Hidden first, so that the visibility check below proves the click revealed it.
  ASSERT_TRUE(app().window("main")->hide().has_value());
  click("quick_chat", "main-tray");
  // Revealing the window this way sends no window-will-show, unlike show_main_window below.
  EXPECT_EQ(events(), Events{"tray-quick-chat=null"});
  EXPECT_EQ(app().window("main")->is_visible(), true);
  EXPECT_EQ(count("] Emitted tray-quick-chat event\n"), 1u);

  headless_->clear_events();
  click("show_main_window", "main-tray");
  // The window is already visible from the step before, and the event is sent all the same.
  EXPECT_EQ(events(), Events{"window-will-show=null"});
  EXPECT_EQ(count("] Content window `main` shown\n"), 1u);

  click("quit_app", "main-tray");
  EXPECT_EQ(headless_->exit_code(), 0);
}

TEST_F(MenuEvents, QuickChatWithoutAContentWindowCreatesNone) {
  make_app("app.lumadesk.desktop");
  start(/*with_main=*/false);
  click("quick_chat", "main-tray");
  // The event goes out even with no window to show, and unlike open_file this choice does not
  // start one.
  EXPECT_EQ(events(), Events{"tray-quick-chat=null"});
  EXPECT_TRUE(app().window_labels().empty());
}

TEST_F(MenuEvents, TrayIconClicks) {
  start();
  ASSERT_TRUE(app().window("main")->hide().has_value());
  using K = shell::TrayEvent::Kind;
  using B = shell::TrayEvent::Button;
  auto icon = [&](K kind, B button) {
    headless_->click_tray(shell::TrayEvent{"main-tray", kind, button});
    headless_->pump();
  };
  icon(K::Click, B::Left);
  icon(K::Click, B::Right);
  icon(K::Click, B::Middle);
  // A double click counts only with the left button; this one and the middle click are the two
  // "Other tray event" lines counted below.
  icon(K::DoubleClick, B::Right);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(app().window("main")->is_visible(), false);
  icon(K::DoubleClick, B::Left);
  // A single event for five icon actions, so only the last of them revealed the window.
  EXPECT_EQ(events(), Events{"window-will-show=null"});
  EXPECT_EQ(app().window("main")->is_visible(), true);
  EXPECT_EQ(count("] Tray icon left clicked - menu will show automatically\n"), 1u);
  EXPECT_EQ(count("] Tray icon right clicked - menu will show automatically\n"), 1u);
  EXPECT_EQ(count("] Other tray event: "), 2u);
  EXPECT_EQ(count("] Tray icon double clicked - show main window\n"), 1u);
}

TEST_F(MenuEvents, TrayIsCreatedWithItsProperties) {
  start();
  auto tray = app().tray("main-tray");
  ASSERT_TRUE(tray.has_value());
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->title.empty());
  ASSERT_TRUE(tray->menu.has_value());
  // The exact number of entries for this identifier; adding or removing one means changing it
  // here.
  EXPECT_EQ(tray->menu->items.size(), 15u);
  EXPECT_FALSE(tray->tooltip.empty());
  EXPECT_NE(tray->tooltip.find("Velmora"), std::string::npos);
  std::string text = log();
  auto a = text.find("] Creating tray menu...\n");
  auto b = text.find("] Tray menu created successfully\n");
  auto c = text.find("] Creating tray for product: Velmora\n");
  auto d = text.find("] System tray created successfully with menu\n");
  // find() gives npos, the largest value, for a missing line. If b is missing, b < c is false;
  // only d has no successor to expose it, hence the extra check.
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << text;
}

TEST_F(MenuEvents, ThemeRefreshOnlyForMainAndOnlyWhenTheDarkFlagChanges) {
  start();
  // A rebuild leaves no event, so this log line, written once per built menu, serves as the
  // counter.
  const std::string rebuilt = "] Tray menu created successfully\n";
  ASSERT_EQ(count(rebuilt), 1u);  // create_tray
  theme("main", shell::Theme::Light);  // the stored flag is already light
  EXPECT_EQ(count(rebuilt), 1u);
  theme("main-2", shell::Theme::Dark);
  theme("capsule-1", shell::Theme::Dark);
  EXPECT_EQ(count(rebuilt), 1u);
  EXPECT_FALSE(app_core::tray::tray_menu_state().is_dark);
  // The first real change, light to dark, takes the count from 1 to 2; repeating it adds nothing,
  // and going back to light makes 3.
  theme("main", shell::Theme::Dark);
  EXPECT_EQ(count(rebuilt), 2u);
  theme("main", shell::Theme::Dark);
  EXPECT_EQ(count(rebuilt), 2u);
  theme("main", shell::Theme::Light);
  EXPECT_EQ(count(rebuilt), 3u);

  // From here on installing the tray menu fails, so the next change reaches the rebuild and logs
  // its error.
  headless_->inject_failure("main-tray", "set_tray", "tray host gone");
  theme("main", shell::Theme::Dark);
  EXPECT_EQ(count("ERROR app_core] Failed to refresh tray menu for theme change: tray host gone\n"), 1u);
  EXPECT_TRUE(app_core::tray::tray_menu_state().is_dark) << "the flag is stored before the rebuild";
}

TEST_F(MenuEvents, ThemeReportBeforeTheTrayExistsStoresTheFlagSilently) {
  start(/*with_main=*/true, /*with_tray=*/false);
  theme("main", shell::Theme::Dark);
  EXPECT_TRUE(app_core::tray::tray_menu_state().is_dark);
  // With no tray there is nothing to rebuild, and that is not reported as a failure either.
  EXPECT_EQ(count("Tray menu created successfully"), 0u);
  EXPECT_EQ(count("Failed to refresh"), 0u);
  // Without a tray, menu choices reach the menu actions only.
  click("global_search");
  EXPECT_EQ(events(), Events{"menu-action=\"global-search\""});
}

TEST_F(MenuEvents, MenuLanguageCommandRebuildsBothMenus) {
  start();
  // The locale is reduced to its language: "zh_CN.UTF-8" is stored and logged as "zh".
  ASSERT_TRUE(app_core::tray::set_native_menu_locale(app(), "zh_CN.UTF-8").has_value());
  auto bar = app().menu();
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->items[0].label, "文件(&F)");
  EXPECT_EQ(app().tray("main-tray")->menu->items[0].label, "显示主窗口");
  EXPECT_EQ(count("INFO app_core::menu] Native menu locale set to zh\n"), 1u);
  EXPECT_EQ(app_core::tray::tray_menu_state().locale, "zh");

  // A later theme rebuild keeps the chosen language, whatever the system says.
  ::setenv("LANG", "de_DE.UTF-8", 1);
  // The flag really changes here, from light to dark; otherwise no rebuild would happen and the
  // label below would prove nothing.
  theme("main", shell::Theme::Dark);
  EXPECT_EQ(app().tray("main-tray")->menu->items[0].label, "显示主窗口");

  // A failing install changes neither menu.
  headless_->inject_failure("*", "set_menu", "no menu bar");
  // The menu bar is installed first, so its failure ends the command before the tray or the stored
  // locale is touched.
  auto failed = app_core::tray::set_native_menu_locale(app(), "ja");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no menu bar");
  EXPECT_EQ(app().menu()->items[0].label, "文件(&F)");
  EXPECT_EQ(app_core::tray::tray_menu_state().locale, "zh");
  // Lifts the menu bar failure, leaving the tray as the only step that fails next.
  headless_->clear_failures();

  // A failing tray refresh is answered, with the new bar already in place.
  headless_->inject_failure("main-tray", "set_tray", "tray host gone");
  // The hyphenated form is reduced as well: "de-AT" selects the German labels.
  failed = app_core::tray::set_native_menu_locale(app(), "de-AT");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "tray host gone");
  EXPECT_EQ(app().menu()->items[0].label, "Datei(&F)");
  // The success line is written only once both menus are in place, so it is missing here although
  // the bar has changed.
  EXPECT_EQ(count("Native menu locale set to de"), 0u);
}

TEST_F(MenuEvents, ShowMainWindowCommandRevealsLikeTheTray) {
  start();
  ASSERT_TRUE(app().window("main")->hide().has_value());
  // Called directly, without a pump: the window is visible and the event recorded by the time it
  // returns.
  app_core::tray::show_main_window(app());
  EXPECT_EQ(app().window("main")->is_visible(), true);
  EXPECT_EQ(events(), Events{"window-will-show=null"});
}

}  // namespace
