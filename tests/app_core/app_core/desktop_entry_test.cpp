// The desktop entry that routes links of our schemes to the program.
#include "app_core/desktop_entry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_core/app_icon_shortcuts/launchers.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using app_core::DesktopEntryOutcome;
namespace launchers = app_core::app_icon_shortcuts;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopEntry, ExecQuotesThePathWhereItNeedsItSoNothingBecomesAnArgument) {
  struct Case {
    const char* path;
    std::optional<std::string> exec;
  } cases[] = {
      {"/opt/Velmora/velmora", "/opt/Velmora/velmora"},  // bare: openers look it up as it is
      {"/opt/velmora-1.2_x+y=z,@/velmora", "/opt/velmora-1.2_x+y=z,@/velmora"},
      {"/home/a b/velmora", R"("/home/a b/velmora")"},
      {"/x/100%u/v", "/x/100%%u/v"},  // never a field code
      {"/x/it's", R"("/x/it's")"},
      {"/x/a;b&c|d", R"("/x/a;b&c|d")"},
      {"/x/~/(a)*?#<>", R"("/x/~/(a)*?#<>")"},
      {R"(/x/$HOME`id`"q)", R"("/x/\\$HOME\\`id\\`\\"q")"},
      {R"(/x/a\b)", R"("/x/a\\\\b")"},
      {"/x/new\nline", std::nullopt},
      {"/x/tab\there", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_core::quote_exec_argument(c.path), c.exec) << c.path;

  auto text = app_core::desktop_entry_text("Velmora", "/home/a b/velmora", {"velmora-desktop", "velm"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"/home/a b/velmora\" %u\nTerminal=false\n"
            "Categories=AudioVideo;Utility;\nMimeType=x-scheme-handler/velmora-desktop;x-scheme-handler/velm;\n"
            "X-Velmora-Managed=true\n");
  EXPECT_FALSE(app_core::desktop_entry_text("Velmora", "/x/new\nline", {"velm"}));
  EXPECT_NE(app_core::desktop_entry_text("Velmora", "/opt/velmora", {"velm"})->find("\nExec=/opt/velmora %u\n"),
            std::string::npos);
}

// The custom icon the launcher update gave the program's own entry stays
// when the entry is written again at the next start, moved program or not.
TEST(DesktopEntry, TheLaunchersCustomIconOutlivesTheNextStart) {
  test_support::TempDir dir;
  auto apps = dir.path() / "applications";
  auto icons = dir.path() / "app-icons";
  auto file = apps / "co.velmora.desktop.desktop";
  auto ours = *app_core::desktop_entry_text("Velmora", "/opt/velmora", {"velm"});
  ASSERT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", ours), DesktopEntryOutcome::Written);
  launchers::LauncherEnvironment env;
  env.user_applications = apps;
  const std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0};
  auto changed = launchers::update_shortcut_icons("/opt/velmora", icons, env, launchers::ShortcutIcon{"my-icon", ico});
  ASSERT_TRUE(changed);
  ASSERT_EQ(*changed, 1u);
  const std::string icon_line = "Icon=" + (icons / "my-icon.ico").string() + "\n";
  const auto with_icon = read(file);
  ASSERT_NE(with_icon.find("[Desktop Entry]\n" + icon_line), std::string::npos) << with_icon;

  EXPECT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", ours), DesktopEntryOutcome::Unchanged);
  EXPECT_EQ(read(file), with_icon);
  auto moved = *app_core::desktop_entry_text("Velmora", "/usr/bin/velmora", {"velm"});
  EXPECT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", moved), DesktopEntryOutcome::Written);
  EXPECT_NE(read(file).find("[Desktop Entry]\n" + icon_line), std::string::npos) << read(file);
  EXPECT_NE(read(file).find("\nExec=/usr/bin/velmora %u\n"), std::string::npos) << read(file);
  EXPECT_EQ(read(file).find("Icon=", read(file).find(icon_line) + 1), std::string::npos) << "one Icon line";

  // Back to the bundled icon: the update takes the line away, and the next
  // start writes none.
  ASSERT_TRUE(launchers::update_shortcut_icons("/usr/bin/velmora", icons, env, std::nullopt));
  EXPECT_EQ(read(file).find("Icon="), std::string::npos) << read(file);
  EXPECT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", moved), DesktopEntryOutcome::Unchanged);
}

// A link of our scheme opened with xdg-open (on a desktop with no desktop
// environment: its generic road, which looks the Exec program up with
// `which`) and with gio reaches the program the entry names, whole; a
// program in a folder whose name holds "%" (which neither opener takes in
// an Exec line) is reached through its link in the data folder.
TEST(DesktopEntry, XdgOpenAndGioOpenStartTheProgramWithTheLink) {
  test_support::TempHome home;
  const fs::path data = home.path() / ".local/share/co.velmora.desktop";
  auto received = home.path() / "received.txt";
  struct Case {
    const char* folder;
    bool linked;
  } cases[] = {{"bin", false}, {"p%1", true}, {"100%u %% done", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto handler = home.path() / c.folder / "velmora-handler";
    fs::create_directories(handler.parent_path());
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << received.string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    auto program = app_core::program_for_links("co.velmora.desktop", handler);
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(*program, c.linked ? data / "bin/velmora" : handler);
    if (c.linked) {
      EXPECT_EQ(fs::read_symlink(*program), handler);
    }
    auto text = app_core::desktop_entry_text("Velmora", program->string(), {"velm"});
    ASSERT_TRUE(text) << text.error();
    ASSERT_NE(app_core::write_desktop_entry(app_core::user_applications_folder(), "co.velmora.desktop", *text),
              DesktopEntryOutcome::NotOurs);
    ASSERT_EQ(app_core::claim_unhandled_schemes("co.velmora.desktop", {"velm"}), std::vector<std::string>{"velm"});
    struct Opener {
      const char* name;
      std::vector<std::string> argv;
    };
    const std::string link = "velm://open?url=https%3A%2F%2Fexample.com%2Fa%20b&x=1";
    const Opener openers[] = {{"xdg-open", {"xdg-open", link}}, {"gio open", {"gio", "open", link}}};
    for (const auto& o : openers) {
      SCOPED_TRACE(o.name);
      fs::remove(received);
      platform::SpawnOptions options;
      // xdg-open opens links of a scheme only with a display to show them on;
      // the handler itself never connects to it.
      options.set_env = {{"DISPLAY", ":velmora-test"}};
      options.unset_env = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"};
      auto run = platform::run_captured(o.argv, options, std::chrono::seconds(60));
      ASSERT_TRUE(run);
      EXPECT_EQ(run->status.code, 0) << run->stdout_text << run->stderr_text;
      // The handler may still be running when the opener returns.
      test_support::eventually([&] { return read(received) == link + "\n"; }, std::chrono::seconds(60));
      EXPECT_EQ(read(received), link + "\n");
    }
  }
  // Back in a plain folder, the link is no longer named and goes.
  EXPECT_EQ(app_core::program_for_links("co.velmora.desktop", home.path() / "bin/velmora-handler"),
            home.path() / "bin/velmora-handler");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "bin/velmora")));
}

// The link is made only where it can be written and found: a data folder
// whose own path holds "%", or something other than a link in its place,
// leaves the program without an entry; a link to an earlier copy is
// pointed at the new one.
TEST(DesktopEntry, AProgramPathWithAPercentSignNeedsAPlainLink) {
  test_support::TempHome home;
  const fs::path program = home.path() / "50%" / "velmora";
  const fs::path link = home.path() / ".local/share/co.velmora.desktop/bin/velmora";
  EXPECT_FALSE(app_core::desktop_entry_text("Velmora", program.string(), {"velm"}));

  fs::create_directories(link.parent_path());
  fs::create_symlink(home.path() / "old copy", link);
  auto linked = app_core::program_for_links("co.velmora.desktop", program);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, link);
  EXPECT_EQ(fs::read_symlink(link), program);
  EXPECT_EQ(app_core::program_for_links("co.velmora.desktop", program), link);  // as it is

  fs::remove(link);
  fs::create_directory(link);
  auto in_the_way = app_core::program_for_links("co.velmora.desktop", program);
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error(), link.string() + " is in the way of a link to " + program.string());
  EXPECT_TRUE(fs::is_directory(link));
  // A plain path: the folder in the link's place is not touched either.
  EXPECT_EQ(app_core::program_for_links("co.velmora.desktop", "/opt/velmora"), fs::path("/opt/velmora"));
  EXPECT_TRUE(fs::is_directory(link));

  test_support::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data 100%").string());
  auto both = app_core::program_for_links("co.velmora.desktop", program);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "the program's path and its data folder's path both hold \"%\" (" + program.string() + ", " +
                              (home.path() / "data 100%/co.velmora.desktop/bin").string() + ")");
  EXPECT_FALSE(fs::exists(home.path() / "data 100%"));
}

// The launcher update knows our own entry by the link it names too.
TEST(DesktopEntry, TheLaunchersCustomIconFindsAnEntryThatNamesTheLink) {
  test_support::TempHome home;
  const fs::path program = home.path() / "p%1" / "velmora";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  auto link = app_core::program_for_links("co.velmora.desktop", program);
  ASSERT_TRUE(link) << link.error();
  auto apps = app_core::user_applications_folder();
  ASSERT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop",
                                          *app_core::desktop_entry_text("Velmora", link->string(), {"velm"})),
            DesktopEntryOutcome::Written);
  launchers::LauncherEnvironment env;
  env.user_applications = apps;
  const std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0};
  auto changed = launchers::update_shortcut_icons(program, home.path() / "app-icons", env,
                                                  launchers::ShortcutIcon{"my-icon", ico});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1u);
  EXPECT_NE(read(apps / "co.velmora.desktop.desktop").find("\nIcon="), std::string::npos);
}

TEST(DesktopEntry, OnlyOurOwnEntryIsWrittenAndOnlyWhenItChanged) {
  test_support::TempDir dir;
  auto apps = dir.path() / "applications";
  auto file = apps / "co.velmora.desktop.desktop";
  auto ours = *app_core::desktop_entry_text("Velmora", "/opt/velmora", {"velm"});
  EXPECT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", ours), DesktopEntryOutcome::Written);
  EXPECT_EQ(read(file), ours);
  EXPECT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", ours), DesktopEntryOutcome::Unchanged);
  auto moved = *app_core::desktop_entry_text("Velmora", "/usr/bin/velmora", {"velm"});
  EXPECT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", moved), DesktopEntryOutcome::Written);
  EXPECT_EQ(read(file), moved);

  // Somebody else's file of that name, or a link, stays as it is.
  std::ofstream(file, std::ios::trunc) << "[Desktop Entry]\nName=Theirs\n";
  EXPECT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", ours), DesktopEntryOutcome::NotOurs);
  EXPECT_EQ(read(file), "[Desktop Entry]\nName=Theirs\n");
  fs::remove(file);
  std::ofstream(dir.path() / "target") << "x";
  fs::create_symlink(dir.path() / "target", file);
  EXPECT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop", ours), DesktopEntryOutcome::NotOurs);
  EXPECT_EQ(read(dir.path() / "target"), "x");
}

TEST(DesktopEntry, SchemesGoToUsOnlyWhereNoApplicationHandlesThem) {
  test_support::TempHome home;
  auto apps = app_core::user_applications_folder();
  ASSERT_EQ(apps, home.path() / ".local/share/applications");
  ASSERT_EQ(app_core::write_desktop_entry(apps, "co.velmora.desktop",
                                          *app_core::desktop_entry_text("Velmora", "/bin/true", {"velmora-desktop", "velm"})),
            DesktopEntryOutcome::Written);
  std::ofstream(apps / "other.desktop") << "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\n"
                                           "MimeType=x-scheme-handler/velm;\n";
  auto set = platform::run_captured({"xdg-mime", "default", "other.desktop", "x-scheme-handler/velm"}, {},
                                    std::chrono::seconds(30));
  ASSERT_TRUE(set && set->status.code == 0);

  auto claimed = app_core::claim_unhandled_schemes("co.velmora.desktop", {"velmora-desktop", "velm"});
  EXPECT_EQ(claimed, (std::vector<std::string>{"velmora-desktop"}));
  auto handler = [](const std::string& scheme) {
    auto q = platform::run_captured({"xdg-mime", "query", "default", "x-scheme-handler/" + scheme}, {},
                                    std::chrono::seconds(30));
    return q ? q->stdout_text : std::string("?");
  };
  EXPECT_EQ(handler("velmora-desktop"), "co.velmora.desktop.desktop\n");
  EXPECT_EQ(handler("velm"), "other.desktop\n");
  // A second start keeps both as they are.
  app_core::claim_unhandled_schemes("co.velmora.desktop", {"velmora-desktop", "velm"});
  EXPECT_EQ(handler("velmora-desktop"), "co.velmora.desktop.desktop\n");
  EXPECT_EQ(handler("velm"), "other.desktop\n");
}

// What decides the programs the desktop runs (our launcher, its folder, the
// list of handlers xdg-mime writes for us) is the user's alone to change,
// also under umask 000.
TEST(DesktopEntry, LaunchersAndHandlersAreTheUsersAloneWhateverTheUmask) {
  test_support::TempHome home;
  const mode_t old_umask = ::umask(0);
  auto apps = app_core::user_applications_folder();
  const auto written = app_core::write_desktop_entry(
      apps, "co.velmora.desktop", *app_core::desktop_entry_text("Velmora", "/bin/true", {"velmora-desktop"}));
  const auto claimed = app_core::claim_unhandled_schemes("co.velmora.desktop", {"velmora-desktop"});
  ::umask(old_umask);
  ASSERT_EQ(written, DesktopEntryOutcome::Written);
  ASSERT_EQ(claimed, (std::vector<std::string>{"velmora-desktop"}));
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode_of(apps), 0755u);
  EXPECT_EQ(mode_of(apps / "co.velmora.desktop.desktop"), 0644u);
  EXPECT_EQ(mode_of(home.config_home() / "mimeapps.list") & 022, 0u);
}

}  // namespace
