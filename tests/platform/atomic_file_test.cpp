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

}  // namespace
