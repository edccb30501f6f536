// The plug-in "finder-ext": its four commands' answers on this system
// through the real dispatch, and the install road with real `cp` and
// `chmod` in a temporary root (the bundle in a resource folder, the
// applications folder pointed into the temporary root).
#include "app_core/finder_extension/finder_extension.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace app_core::finder_extension;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

bool executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

void make_file(const fs::path& p, const std::string& text = "#!/bin/sh\n") { test_support::write_file(p, text); }

TEST(FinderExtension, AnswersOnThisSystemThroughTheDispatch) {
  ASSERT_FALSE(fs::exists("/Applications")) << "this test expects a system without the macOS applications folder";
  TempDir tmp("velmora-finder");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(tmp.path()));
  ASSERT_TRUE(app_core::dispatch::register_program_plugins(headless.app()));
  const std::string dev = finder_extension_places().dev_dir.empty()
                              ? ""
                              : (finder_extension_places().dev_dir / "finder-extension/Marbleops+.app").string();
  const struct {
    const char* command;
    Json reply;
  } cases[] = {
      {"check_finder_extension_installed", Json{{"ok", false}}},
      {"uninstall_finder_extension", Json{{"error", "Finder extension is not installed"}}},
      {"open_finder_toolbar_customization",
       Json{{"error", "Failed to open Finder: Failed to start osascript: program not found on PATH"}}},
      {"install_finder_extension",
       Json{{"error", "Finder extension not found or invalid. Checked:\n  - resource_dir\n  - dev_path: " + dev}}},
      {"open_finder_settings", Json{{"error", "Command open_finder_settings not found"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::call_command(headless.app(), std::string("plugin:finder-ext|") + c.command), c.reply)
        << c.command;
  }
}

TEST(FinderExtension, TheScriptIsOneArgumentOfSevenLines) {
  const std::string script = finder_window_script();
  EXPECT_EQ(script.size(), 162u);
  EXPECT_EQ(script,
            "\n            tell application \"Finder\"\n                activate\n"
            "                make new Finder window\n                delay 0.5\n            end tell\n            ");
}

class FinderInstall : public ::testing::Test {
 protected:
  TempDir tmp_{"velmora-finder-install"};
  shell::HeadlessApp headless_{shell::AppConfig{}, shell::Paths::under(tmp_.path())};
  FinderExtensionPlaces places_ = [this] {
    FinderExtensionPlaces p;
    p.applications = tmp_ / "Applications";
    p.dev_dir = tmp_ / "dev";
    return p;
  }();

  fs::path resource_bundle() const { return tmp_ / "resources/finder-extension/Marbleops+.app"; }
  fs::path dev_bundle() const { return tmp_ / "dev/finder-extension/Marbleops+.app"; }
  fs::path installed() const { return tmp_ / "Applications/Marbleops+.app"; }
  runtime::Result<std::string> install() { return install_finder_extension_into(headless_.app(), places_); }
};

TEST_F(FinderInstall, CopiesTheBundleAndMakesItsLauncherExecutable) {
  test_support::LogCapture log;
  fs::create_directories(places_.applications);
  make_file(resource_bundle() / "Contents/launcher");
  make_file(resource_bundle() / "Contents/Resources/ext.appex/Info.plist", "<plist/>");
  ASSERT_FALSE(executable(resource_bundle() / "Contents/launcher"));

  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, installed().string());
  EXPECT_TRUE(executable(installed() / "Contents/launcher"));
  EXPECT_EQ(test_support::read_file(installed() / "Contents/Resources/ext.appex/Info.plist"), "<plist/>");
  EXPECT_TRUE(finder_extension_installed_in(places_));
  const std::string text = log.text();
  for (const std::string& line : std::vector<std::string>
       {"[FinderExtension] Installing Finder extension...",
        "[FinderExtension] Checking resource dir: " + resource_bundle().string(),
        "[FinderExtension] Found valid extension in resource dir",
        "[FinderExtension] Source: " + resource_bundle().string() + ", Destination: " + installed().string(),
        "[FinderExtension] Installation successful!"}) {
    EXPECT_NE(text.find("] " + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("Removing existing installation"), std::string::npos);

  // A second install replaces the first whole: a file only the old copy had is gone.
  make_file(installed() / "Contents/stale.txt", "old");
  ASSERT_TRUE(install());
  EXPECT_FALSE(fs::exists(installed() / "Contents/stale.txt"));
  EXPECT_NE(log.text().find("] [FinderExtension] Removing existing installation...\n"), std::string::npos);

  // Removal, then nothing left to remove.
  ASSERT_TRUE(uninstall_finder_extension_from(places_));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(finder_extension_installed_in(places_));
  EXPECT_EQ(uninstall_finder_extension_from(places_).error(), "Finder extension is not installed");
  EXPECT_NE(log.text().find("] [FinderExtension] Uninstallation successful!\n"), std::string::npos);
}

TEST_F(FinderInstall, ChoosesTheLauncherAndTheSourceByTheRules) {
  test_support::LogCapture log;
  fs::create_directories(places_.applications);
  // The resource copy has no launcher: its tree is logged and the
  // development copy, which has both launchers, is used.
  make_file(resource_bundle() / "Contents/Info.plist", "<plist/>");
  make_file(dev_bundle() / "Contents/MacOS/launcher");
  make_file(dev_bundle() / "Contents/launcher");

  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(executable(installed() / "Contents/MacOS/launcher"));
  EXPECT_FALSE(executable(installed() / "Contents/launcher"));  // only the preferred one is changed
  const std::string text = log.text();
  const fs::path listed = tmp_ / "resources/finder-extension";
  for (const std::string& line : std::vector<std::string>
       {std::string("[FinderExtension] Resource dir exists but launcher not found, listing contents..."),
        "[FinderExtension]   " + (listed / "Marbleops+.app").string(),
        "[FinderExtension]   " + (listed / "Marbleops+.app/Contents").string(),
        "[FinderExtension]   " + (listed / "Marbleops+.app/Contents/Info.plist").string(),
        "[FinderExtension] Checking dev path: " + dev_bundle().string(),
        "[FinderExtension] Found valid extension in dev path"}) {
    EXPECT_NE(text.find("] " + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // Pre-order: a folder's line comes before its entries' lines.
  EXPECT_LT(text.find("finder-extension/Marbleops+.app\n"), text.find("Marbleops+.app/Contents\n"));
  EXPECT_LT(text.find("Marbleops+.app/Contents\n"), text.find("Contents/Info.plist\n"));
}

TEST_F(FinderInstall, FailuresAnswerTheirTexts) {
  test_support::LogCapture log;
  // No bundle anywhere: an earlier installation is not touched, nothing runs.
  make_file(installed() / "Contents/launcher", "earlier");
  EXPECT_EQ(install().error(), "Finder extension not found or invalid. Checked:\n  - resource_dir\n  - dev_path: " +
                                   dev_bundle().string());
  EXPECT_EQ(test_support::read_file(installed() / "Contents/launcher"), "earlier");
  EXPECT_EQ(log.text().find("Source: "), std::string::npos);

  // `cp` cannot create the destination (its folder is gone): its own error
  // output is the answer, after the earlier installation was removed.
  make_file(resource_bundle() / "Contents/launcher");
  places_.applications = tmp_ / "Applications" / "missing";
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to install: cp: cannot create directory")) << failed.error();
  EXPECT_NE(log.text().find("] [FinderExtension] cp command failed: cp: cannot create directory"), std::string::npos);

  // `chmod` fails on a launcher that is a link resolving only beside the
  // source: the copied bundle stays in place.
  places_.applications = tmp_ / "Applications";
  fs::remove_all(resource_bundle());
  make_file(tmp_ / "resources/finder-extension/real-launcher");
  fs::create_directories(resource_bundle() / "Contents");
  fs::create_symlink("../../real-launcher", resource_bundle() / "Contents/launcher");
  failed = install();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to set permissions: chmod: ")) << failed.error();
  EXPECT_NE(log.text().find("] [FinderExtension] chmod command failed: chmod: "), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(installed() / "Contents/launcher"));

  // An installation that is a link to a folder elsewhere: the link goes, the folder stays.
  fs::remove_all(installed());
  make_file(tmp_ / "elsewhere/keep.txt", "mine");
  fs::create_symlink(tmp_ / "elsewhere", installed());
  ASSERT_TRUE(finder_extension_installed_in(places_));
  ASSERT_TRUE(uninstall_finder_extension_from(places_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed())));
  EXPECT_EQ(test_support::read_file(tmp_ / "elsewhere/keep.txt"), "mine");
}

TEST(FinderExtensionTree, DeepTreesAndLinkLoopsAreListedOnce) {
  test_support::LogCapture log;
  TempDir tmp("velmora-finder-tree");
  fs::path deep = tmp.path();
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  make_file(deep / "leaf");
  fs::create_symlink(tmp.path(), tmp.path() / "d" / "loop");  // a link back up is not followed
  log_directory_tree(tmp.path());
  std::set<std::string> lines;
  const std::string text = log.text();
  for (std::size_t at = 0; (at = text.find("[FinderExtension]   ", at)) != std::string::npos;) {
    at += 20;
    const std::string path = text.substr(at, text.find('\n', at) - at);
    EXPECT_TRUE(lines.insert(path).second) << path;
  }
  EXPECT_EQ(lines.size(), 302u);  // 300 folders, the leaf, the link
  EXPECT_TRUE(lines.count((deep / "leaf").string()));
}

}  // namespace
