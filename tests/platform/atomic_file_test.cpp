#include "platform/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AtomicFile, ReplacesContentsWithTheModeAndLeavesNoTemporaryFile) {
  platform_test::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  std::ofstream(file) << "old and longer contents";
  ASSERT_FALSE(platform::replace_file_atomically(file, "new", {0600, true}));
  EXPECT_EQ(read(file), "new");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureLeavesTheTargetUntouched) {
  platform_test::TempDir dir;
  // The target is a folder: the rename step fails and the temporary file goes.
  fs::create_directory(dir.path() / "taken");
  fs::create_directory(dir.path() / "taken" / "inside");
  auto failed = platform::replace_file_atomically(dir.path() / "taken", "x");
  ASSERT_TRUE(failed);
  EXPECT_STREQ(failed->step, "replace");
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A missing folder fails at the first step.
  failed = platform::replace_file_atomically(dir.path() / "missing" / "f", "x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, ENOENT);
}

TEST(AtomicFile, OneReplacerWritesTheSameFileAgainAndAgain) {
  platform_test::TempDir dir;
  const fs::path folder = dir.path() / "config";
  fs::create_directory(folder);
  platform::FileReplacer replacer(folder / "settings.json");
  // Each step: the folder's state before the write, the text, the errno
  // expected (0: written) and what the file then holds.
  const struct {
    const char* name;
    bool folder_there;
    std::string text;
    int error;
    std::string after;
  } steps[] = {
      {"first write", true, "{\"a\": 1}", 0, "{\"a\": 1}"},
      {"a shorter text replaces all of it", true, "{}", 0, "{}"},
      {"a longer one", true, std::string(10000, 'x'), 0, std::string(10000, 'x')},
      {"the folder gone", false, "lost", ENOENT, ""},
      {"the folder back", true, "again", 0, "again"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.folder_there) fs::remove_all(folder);
    if (step.folder_there) fs::create_directories(folder);
    const auto failed = replacer.replace(step.text);
    EXPECT_EQ(failed ? failed->error : 0, step.error);
    if (!step.folder_there) {
      EXPECT_FALSE(fs::exists(folder));
      continue;
    }
    EXPECT_EQ(read(folder / "settings.json"), step.after);
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(replacer.path(), folder / "settings.json");
}

}  // namespace

TEST(AtomicFile, StaleTemporaryFilesOfOursAreRemovedAtStartUp) {
  platform_test::TempDir dir;
  const auto& d = dir.path();
  // What a write killed midway leaves, next to files that are not ours.
  ASSERT_FALSE(platform::replace_file_atomically(d / "settings.json", "{}"));
  const std::filesystem::path ours_now = d / ".settings.json.4242-7.velmora-tmp";
  const std::filesystem::path ours_old = d / ".settings.json.4242-8.velmora-tmp";
  const std::filesystem::path earlier_form = d / "velm.99-0.tmp";
  const std::filesystem::path users[] = {d / "notes.tmp", d / "a.1-2.velmora-tmp", d / "x.velmora-tmp",
                                         d / ".x.1-.velmora-tmp"};
  for (const auto& p : {ours_now, ours_old, earlier_form}) platform_test::write_file(p, "half");
  for (const auto& p : users) platform_test::write_file(p, "mine");
  std::filesystem::create_directories(d / ".dir.1-2.velmora-tmp");  // a folder is never touched
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto& p : {ours_old, earlier_form}) std::filesystem::last_write_time(p, old_time);
  for (const auto& p : users) std::filesystem::last_write_time(p, old_time);

  EXPECT_EQ(platform::remove_stale_temp_files(d, std::chrono::seconds(60)), 2u);
  EXPECT_FALSE(std::filesystem::exists(ours_old));
  EXPECT_FALSE(std::filesystem::exists(earlier_form));
  EXPECT_TRUE(std::filesystem::exists(ours_now));  // may still be in progress
  for (const auto& p : users) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_directory(d / ".dir.1-2.velmora-tmp"));
  EXPECT_EQ(platform_test::read_file(d / "settings.json"), "{}");
  // Nothing of ours is left beside a finished write.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d)) ++entries;
  EXPECT_EQ(entries, 1u + 1u + std::size(users) + 1u);
}
