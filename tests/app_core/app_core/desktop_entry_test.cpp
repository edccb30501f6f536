// The desktop entry that routes links of our schemes to the program.
#include "app_core/desktop_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using app_core::DesktopEntryOutcome;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopEntry, ExecQuotesThePathSoNothingBecomesAnArgument) {
  struct Case {
    const char* path;
    std::optional<std::string> exec;
  } cases[] = {
      {"/opt/Velmora/velmora", R"("/opt/Velmora/velmora")"},
      {"/home/a b/velmora", R"("/home/a b/velmora")"},
      {"/x/100%u/v", R"("/x/100%%u/v")"},  // never a field code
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

}  // namespace
