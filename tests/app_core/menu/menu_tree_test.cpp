// The menu bar and the tray menu as data: ids, labels, accelerators, variants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_core/menu/app_menu.h"
#include "app_core/tray/tray.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

using app_core::menu::build_app_menu;

namespace {

// One line per entry: "Title|id|label|accelerator"; separators "Title|-".
std::vector<std::string> flatten(const shell::Menu& menu) {
  std::vector<std::string> rows;
  for (const auto& sub : menu.items) {
    EXPECT_EQ(sub.kind, shell::MenuItem::Kind::Submenu);
    rows.push_back(sub.label);
    for (const auto& item : sub.items) {
      EXPECT_NE(item.kind, shell::MenuItem::Kind::Submenu) << "no nested submenus";
      EXPECT_TRUE(item.enabled);
      if (item.kind == shell::MenuItem::Kind::Separator) {
        rows.push_back(sub.label + "|-");
      } else {
        rows.push_back(sub.label + "|" + item.id + "|" + item.label + "|" + item.accelerator);
      }
    }
  }
  return rows;
}

std::vector<std::string> flatten(const std::vector<shell::MenuItem>& items) {
  std::vector<std::string> rows;
  for (const auto& item : items) {
    rows.push_back(item.kind == shell::MenuItem::Kind::Separator ? "-"
                                                                 : item.id + "|" + item.label + "|" + item.accelerator);
  }
  return rows;
}

shell::Menu bar_for(const std::string& identifier, const std::string& locale) {
  test_support::TempDir tmp("velmora-menu");
  shell::HeadlessApp headless(shell::AppConfig{identifier}, shell::Paths::under(tmp.path()));
  auto bar = build_app_menu(headless.app(), locale);
  EXPECT_TRUE(bar.has_value());
  return bar ? *bar : shell::Menu{};
}

// The Edit submenu that both menus share, without its Find item.
const std::vector<std::string> kEditRows = {
    "&Edit",
    "&Edit|predefined:undo|Undo|",
    "&Edit|predefined:redo|Redo|",
    "&Edit|-",
    "&Edit|predefined:cut|Cut|",
    "&Edit|predefined:copy|Copy|",
    "&Edit|predefined:paste|Paste|",
    "&Edit|predefined:select_all|Select All|",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(AppMenu, StandardMenuInEnglish) {
  const std::vector<std::string> expected = concat({{
      "&File",
      "&File|new_window|New Window|CmdOrCtrl+N",
      "&File|-",
      "&File|new_project|&New Project|",
      "&File|open_file|&Open File...|",
      "&File|open_folder|Watch Fol&der...|",
      "&File|-",
      "&File|import_video|Import &Video|",
      "&File|import_audio|Import &Audio|",
      "&File|-",
      "&File|preferences|Settings(&P)...|",
      "&File|-",
      "&File|exit|E&xit|",
  }, kEditRows, {
      "&Edit|-",
      "&Edit|find|&Find...|",
      "&View",
      "&View|toggle_fullscreen|Toggle &Full Screen|",
      "&View|-",
      "&View|zoom_in|Zoom &In|CmdOrCtrl+=",
      "&View|zoom_out|Z&oom Out|CmdOrCtrl+-",
      "&View|zoom_reset|&Reset Zoom|CmdOrCtrl+0",
      "&AI",
      "&AI|global_search|Global &Search|Ctrl+Alt+K",
      "&AI|quick_add|Quick &Add|Ctrl+Alt+J",
      "&AI|flash_capsule|Rizod Ivodura(&C)|Ctrl+Alt+R",
      "&AI|-",
      "&AI|quick_summary|&Quick Summary|",
      "&AI|batch_process|&Batch Process|",
      "&Tools",
      "&Tools|audio_extract|Speech to Text(&A)|",
      "&Tools|video_compress|Compress &Video|",
      "&Tools|subtitle_burn|Burn &Subtitles|",
      "&Window",
      "&Window|new_window|New Window|",
      "&Window|-",
      "&Window|predefined:minimize|Minimize|",
      "&Window|predefined:maximize|Zoom|",
      "&Help",
      "&Help|user_guide|User &Guide|",
      "&Help|keyboard_shortcuts|&Keyboard Shortcuts|",
      "&Help|-",
      "&Help|switch_route|Switch &Route...|",
      "&Help|open_log_folder|View &Logs|",
      "&Help|clear_cache|&Clear Cache|",
      "&Help|toggle_devtools|Developer Tools|Ctrl+Shift+I",
      "&Help|-",
      "&Help|check_updates|Check for &Updates|",
      "&Help|feedback|Send &Feedback|",
      "&Help|visit_website|Visit &Website|",
      "&Help|-",
      "&Help|about|&About Velmora|",
  }});
  EXPECT_EQ(flatten(bar_for("co.velmora.desktop", "en")), expected);
}

TEST(AppMenu, LocalMenuIsReducedAndKeepsItsOwnAccelerators) {
  const std::vector<std::string> expected = concat({{
      "&File",
      "&File|open_file|&Open File...|CmdOrCtrl+O",
      "&File|-",
      "&File|preferences|Settings(&P)...|CmdOrCtrl+,",
      "&File|-",
      "&File|exit|E&xit|",
  }, kEditRows, {
      "Window",
      "Window|predefined:minimize|Minimize|",
      "Help",
      "Help|open_log_folder|View Logs|",
      "Help|-",
      "Help|toggle_devtools|Developer Tools|Ctrl+Shift+I",
  }});
  EXPECT_EQ(flatten(bar_for("co.velmora.local", "en")), expected);
  // Only the whole identifier selects the local build.
  for (const char* other : {"co.velmora.local.beta", "xco.velmora.local", "CO.VELMORA.LOCAL", "co.velmora.desktop"}) {
    EXPECT_EQ(bar_for(other, "en").items.size(), 7u) << other;
  }
}

TEST(AppMenu, EveryLocaleKeepsTheStructureAndOnlyLabelsChange) {
  auto ids_only = [](const shell::Menu& menu) {
    std::vector<std::string> rows;
    for (const auto& sub : menu.items) {
      rows.push_back("[");
      for (const auto& item : sub.items) rows.push_back(item.id + "|" + item.accelerator);
    }
    return rows;
  };
  for (const char* identifier : {"co.velmora.desktop", "co.velmora.local"}) {
    auto english = bar_for(identifier, "en");
    for (auto code : app_core::menu::kMenuLocales) {
      auto bar = bar_for(identifier, std::string(code));
      EXPECT_EQ(ids_only(bar), ids_only(english)) << code;
      if (code != "en") {
        EXPECT_NE(flatten(bar), flatten(english)) << code;
      }
    }
  }
  auto zh = bar_for("co.velmora.desktop", "zh");
  EXPECT_EQ(zh.items[0].label, "文件(&F)");
  EXPECT_EQ(zh.items[3].label, "&AI 功能");
  EXPECT_EQ(zh.find("about")->label, "关于 Velmor&a");
  EXPECT_EQ(bar_for("co.velmora.desktop", "zh-TW").find("open_folder")->label, "監控資料夾(&D)...");
  EXPECT_EQ(bar_for("co.velmora.desktop", "de").find("exit")->label, "Beenden(&X)");
  EXPECT_EQ(bar_for("co.velmora.desktop", "ja").find("about")->label, "Velmor&a について");
  // A locale without a table shows English.
  EXPECT_EQ(flatten(bar_for("co.velmora.desktop", "xx")), flatten(bar_for("co.velmora.desktop", "en")));
}

TEST(AppMenu, AboutCarriesTheBrand) {
  const std::pair<const char*, const char*> cases[] = {
      {"co.velmora.desktop", "&About Velmora"},
      {"com.quintex.app", "&About Quintex"},
      {"io.kovix.app", "&About Kovix"},
      {"co.marbleops.app", "&About Marbleops"},
  };
  for (auto [identifier, label] : cases) EXPECT_EQ(bar_for(identifier, "en").find("about")->label, label);
  EXPECT_EQ(bar_for("co.velmora.local", "en").find("about"), nullptr);
}

TEST(TrayMenu, VariantsByIdentifier) {
  const std::vector<std::string> full = {
      "show_main_window|Show Main Window|CmdOrCtrl+B",
      "-",
      "paste_clipboard_url|Paste from Clipboard|CmdOrCtrl+V",
      "global_search|Global Search|CmdOrCtrl+Alt+K",
      "quick_add|Quick Add|CmdOrCtrl+Alt+J",
      "flash_capsule|Rizod Ivodura|CmdOrCtrl+Alt+R",
      "-",
      "upload_file|Upload File|",
      "batch_process|Batch Process|",
      "-",
      "audio_extract|Speech to Text|",
      "video_compress|Compress Video|",
      "-",
      "preferences|Settings|CmdOrCtrl+,",
      "quit_app|Exit|CmdOrCtrl+Q",
  };
  auto menu_for = [](const std::string& identifier, const std::string& locale) {
    test_support::TempDir tmp("velmora-menu");
    shell::HeadlessApp headless(shell::AppConfig{identifier}, shell::Paths::under(tmp.path()));
    return flatten(app_core::tray::tray_menu(headless.app(), locale).items);
  };
  EXPECT_EQ(menu_for("co.velmora.desktop", "en"), full);
  for (const char* near : {"app.lumadesk.desktop.x", "APP.LUMADESK.DESKTOP", "co.velmora.local2"}) {
    EXPECT_EQ(menu_for(near, "en"), full) << near;
  }
  auto chat = menu_for("app.lumadesk.desktop", "zh");
  ASSERT_EQ(chat.size(), 17u);
  EXPECT_EQ(chat[0], "quick_chat|Quick Chat|Alt+Space");
  EXPECT_EQ(chat[1], "-");
  EXPECT_EQ(chat[16], "quit_app|退出|CmdOrCtrl+Q");
  EXPECT_EQ(menu_for("co.velmora.local", "en"),
            (std::vector<std::string>{"show_main_window|Show Main Window|CmdOrCtrl+B", "-",
                                      "upload_file|Open File|CmdOrCtrl+O", "-", "preferences|Settings|CmdOrCtrl+,",
                                      "quit_app|Exit|CmdOrCtrl+Q"}));
}

}  // namespace
