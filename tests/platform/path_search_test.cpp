/*
 * Checks the program search against a small tree of real files, then against the process's own
 * PATH and executable. The fixture builds folders a and b and makes their parent the current
 * folder, so a table of names and PATH texts can be run through find_program with no dependence on
 * the machine. The remaining tests do depend on it: they need an sh on PATH.
 */
#include "platform/path_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

class PathSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.path() / "a";
    b_ = dir_.path() / "b";
    auto exec = fs::perms::owner_all;
    platform_test::write_file(a_ / "tool", "#!/bin/sh\n", exec);
    platform_test::write_file(b_ / "tool", "#!/bin/sh\n");  // not executable
    platform_test::write_file(a_ / "plain", "text\n");
    fs::create_directories(a_ / "folder");
    fs::create_symlink(a_ / "tool", a_ / "link");
    fs::create_symlink(a_ / "missing", a_ / "dangling");
    // Relative and empty entries would find these through the current folder.
    platform_test::write_file(dir_.path() / "rel" / "cwdtool", "#!/bin/sh\n", exec);
    platform_test::write_file(dir_.path() / "cwdtool", "#!/bin/sh\n", exec);
    // Must be read before the change below, since TearDown returns to it before dir_ is destroyed.
    old_cwd_ = fs::current_path();
    // Without this step the "rel", "." and empty PATH cases would pass even if such entries were
    // searched.
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  platform_test::TempDir dir_;
  fs::path a_, b_, old_cwd_;
};

TEST_F(PathSearch, TableOfCases) {
  struct Case {
    std::string name;
    std::string path_text;
    std::optional<fs::path> expected;
  };
  const std::string a = a_.string(), b = b_.string();
  // Expected paths are the joined, unresolved ones: "link" gives a/link, not a/tool. The name
  // "a/tool" would hit an executable if simply joined to its PATH entry, so nullopt there proves
  // the slash rule.
  std::vector<Case> cases = {
      {"tool", a, a_ / "tool"},
      {"tool", b + ":" + a, a_ / "tool"},       // non-executable hit skipped
      {"tool", "::" + a + ":", a_ / "tool"},    // empty entries skipped
      {"tool", a + "/", a_ / "tool"},
      {"link", a, a_ / "link"},                 // symlink to an executable
      {"dangling", a, std::nullopt},
      {"plain", a, std::nullopt},               // not executable
      {"folder", a, std::nullopt},              // a folder is no program
      {"tool", b, std::nullopt},
      {"cwdtool", "rel", std::nullopt},         // relative entry
      {"cwdtool", "", std::nullopt},            // empty PATH = current folder
      {"cwdtool", ":" + a, std::nullopt},
      {"cwdtool", ".", std::nullopt},
      {"a/tool", dir_.path().string(), std::nullopt},  // names with "/" are not searched
      {"", a, std::nullopt},
      {"missing", a, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::find_program(c.name, c.path_text), c.expected)
        << "name " << c.name << " PATH " << c.path_text;
  }
}

TEST(PathSearchProcess, FindsRealProgramOnProcessPath) {
  auto sh = platform::find_program_on_path("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_TRUE(platform::is_executable_file(*sh));
}

TEST(PathSearchProcess, CurrentExeIsThisTest) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error();
  // Ties the test to the binary's name; renaming the test program breaks it.
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_TRUE(exe->is_absolute());
}

TEST(PathSearchProcess, ExeNameHasNoSuffix) {
  EXPECT_EQ(platform::exe_name("ffmpeg"), "ffmpeg");
  EXPECT_EQ(platform::exe_name("yt-dlp"), "yt-dlp");
}

}  // namespace
