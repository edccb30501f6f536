// Opening paths and folders through the shell's opener, and the calendar
// commands that this platform answers with their fixed errors.
#include "app_core/file_ops/openers.h"

#include "app_core/file_ops/folders.h"
#include "app_core/system_calendar/system_calendar.h"
#include "fixture.h"

namespace local_files_test {
namespace {

namespace fo = app_core::file_ops;

// Adds nothing to LocalFiles; it only gives these tests a suite name of their own.
class Openers : public LocalFiles {};

// The headless shell records each request in order: a bare path for an opened folder, "reveal:"
// plus the path for a file that is only shown in its folder. Comparing the whole list also proves
// that no file was opened as well as revealed.
TEST_F(Openers, FoldersOpenAndFilesAreOnlyRevealed) {
  spit(root / "run-me.sh", "#!/bin/sh\ntouch pwned\n");
  ::chmod((root / "run-me.sh").c_str(), 0755);
  spit(paths.home / "notes" / "a.desktop", "[Desktop Entry]\nExec=touch pwned\n");
  ASSERT_TRUE(fo::open_path_in_finder(app(), root.string()));
  ASSERT_TRUE(fo::open_path_in_finder(app(), (root / "run-me.sh").string()));
  ASSERT_TRUE(fo::open_path_in_finder(app(), "~/notes/a.desktop"));
  ASSERT_TRUE(fo::open_path_in_finder(app(), "~/"));
  // The last entry ends in a separator, since `home / ""` appends one: "~/" is expanded by joining
  // the empty rest to the home folder.
  EXPECT_EQ(headless().opened(),
            (std::vector<std::string>{root.string(), "reveal:" + (root / "run-me.sh").string(),
                                      "reveal:" + (paths.home / "notes" / "a.desktop").string(),
                                      (paths.home / "").string()}));
}

TEST_F(Openers, MissingPathsAndOpenerFailures) {
  const struct {
    std::string path;
    // The path as the error prints it: "~/nope" appears expanded, while "~" and "~\docs" stay as
    // typed, because only a leading "~/" stands for the home folder.
    std::string shown;
  } missing[] = {
      {(root / "nope").string(), (root / "nope").string()},
      {"~/nope", (paths.home / "nope").string()},
      {"~", "~"},
      {"~\\docs", "~\\docs"},
      {root.string() + std::string("\0x", 2), root.string() + std::string("\0x", 2)},
  };
  for (const auto& m : missing)
    EXPECT_EQ(fo::open_path_in_finder(app(), m.path).error(), "路径不存在: " + m.shown);
  EXPECT_TRUE(headless().opened().empty());
  // Stays in force for the three calls below; each puts its own prefix before the same cause.
  headless().inject_failure("*", "open", "no handler");
  EXPECT_EQ(fo::open_path_in_finder(app(), root.string()).error(), "打开路径失败: no handler");
  EXPECT_EQ(fo::open_cache_folder(app()).error(), "打开缓存目录失败: no handler");
  EXPECT_EQ(fo::open_log_folder(app()).error(), "打开日志文件夹失败: no handler");
  EXPECT_TRUE(fs::is_directory(paths.app_cache));  // created before the opener failed
}

TEST_F(Openers, CacheAndLogFoldersAreCreatedThenOpened) {
  ASSERT_TRUE(fo::open_cache_folder(app()));
  ASSERT_TRUE(fo::open_log_folder(app()));
  EXPECT_TRUE(fs::is_directory(paths.app_cache));
  // The log folder command opens the app data folder, so that is the one created here.
  EXPECT_TRUE(fs::is_directory(paths.app_data));
  // A deleted custom cache folder falls back to the default and is not re-created.
  spit(paths.app_data / "cache_config.json",
       "{\"custom_cache_dir\": \"" + (root / "gone").string() + "\"}");
  ASSERT_TRUE(fo::open_cache_folder(app()));
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_EQ(headless().opened(), (std::vector<std::string>{paths.app_cache.string(),
                                                           paths.app_data.string(),
                                                           paths.app_cache.string()}));
  // A cache setting naming a script: revealed, never opened.
  spit(root / "tool.sh", "#!/bin/sh\n");
  // No make_app() follows, so the command has to read the setting at the time of the call.
  spit(paths.app_data / "cache_config.json",
       "{\"custom_cache_dir\": \"" + (root / "tool.sh").string() + "\"}");
  ASSERT_TRUE(fo::open_cache_folder(app()));
  // The record keeps growing across calls, so only its last entry belongs to this one.
  EXPECT_EQ(headless().opened().back(), "reveal:" + (root / "tool.sh").string());
  // Emptied before make_app(), so that the new app has no data folder to offer; the command must
  // then report an error, not open an empty path.
  paths.app_data.clear();
  make_app();
  EXPECT_EQ(fo::open_log_folder(app()).error(), "无法获取应用数据目录: unknown path: app data");
}

TEST(SystemCalendar, AlwaysTheFixedErrors) {
  namespace sc = app_core::system_calendar;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sc::open_system_calendar_app().error(), "Calendar.app can only be opened on macOS");
    // The text expected above is 40 characters long, so the constant and the returned error agree
    // in length.
    EXPECT_EQ(std::string(sc::kOpenCalendarError).size(), 40u);
  }
  // A valid range, empty strings and nonsense get the same answer: the dates are not checked
  // first.
  for (const auto& [from, to] : {std::pair{"2025-01-01", "2025-02-01"}, std::pair{"", ""},
                                 std::pair{"yesterday", "???"}})
    EXPECT_EQ(sc::fetch_system_calendar_events(from, to).error(),
              "System calendar events are only available on macOS");
}

}  // namespace
}  // namespace local_files_test
