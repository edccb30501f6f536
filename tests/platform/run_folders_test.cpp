// Clearing what killed runs left in a shared folder: only folders of the
// run's exact name form that are real folders, hold something, carry no
// keep mark and whose lock no run holds.
#include "platform/run_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "test_util.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(RunFolders, OnlyFoldersThatRunsLeftAreCleared) {
  test_support::TempDir shared;
  test_support::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "precious") << "keep";
  const fs::path root = shared.path();
  auto folder_with_file = [&](const std::string& name) {
    fs::create_directories(root / name / "sub");
    std::ofstream(root / name / "sub" / "part") << "half";
  };
  struct Case {
    const char* name;
    std::string entry;
    std::function<void()> make;
    bool cleared;
  };
  std::optional<FileLock> held;
  const Case cases[] = {
      {"left by a killed run", "run-Ab12Cd", [&] { folder_with_file("run-Ab12Cd"); }, true},
      {"held by a running run", "run-Held01",
       [&] {
         folder_with_file("run-Held01");
         auto lock = claim_run_folder(root / "run-Held01");
         ASSERT_TRUE(lock) << lock.error();
         held.emplace(std::move(*lock));
       },
       false},
      {"empty: maybe being made", "run-Empty1", [&] { fs::create_directory(root / "run-Empty1"); }, false},
      {"kept for the user", "run-Kept01",
       [&] {
         folder_with_file("run-Kept01");
         keep_run_folder(root / "run-Kept01");
       },
       false},
      {"a link to a folder elsewhere", "run-Link01",
       [&] { fs::create_directory_symlink(elsewhere.path(), root / "run-Link01"); }, false},
      {"a file of that name", "run-File01", [&] { std::ofstream(root / "run-File01") << "x"; }, false},
      {"a FIFO of that name", "run-Fifo01", [&] { ASSERT_EQ(::mkfifo((root / "run-Fifo01").c_str(), 0600), 0); },
       false},
      {"a longer name", "run-Ab12Cd7", [&] { folder_with_file("run-Ab12Cd7"); }, false},
      {"another prefix", "walk-Ab12Cd", [&] { folder_with_file("walk-Ab12Cd"); }, false},
      {"not the mkdtemp letters", "run-ab.12c", [&] { folder_with_file("run-ab.12c"); }, false},
  };
  for (const auto& c : cases) c.make();
  clear_left_run_folders(root, "run-");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(root / c.entry)), c.cleared);
  }
  EXPECT_TRUE(fs::exists(elsewhere.path() / "precious"));
  EXPECT_TRUE(fs::exists(root / "run-Held01" / "sub" / "part"));
  // Once its run has gone, the held one goes too.
  held.reset();
  clear_left_run_folders(root, "run-");
  EXPECT_FALSE(fs::exists(root / "run-Held01"));
  // A parent that cannot be read is no error.
  clear_left_run_folders(root / "missing", "run-");
}

}  // namespace
}  // namespace platform
