/*
 * Runs the platform's opener functions against a shell script, chosen through an environment
 * variable, and compares the arguments that reach it. The fixture writes the script into its
 * temporary directory and exports both paths; the script leaves a record file there, which the
 * tests wait for and read. Those variables belong to the whole process, so teardown unsets them.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// A stand-in opener that records its argument count and arguments.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_.path() / "record";
    auto script = dir_.path() / "opener";
    // The record is written under a temporary name and then renamed, so once it exists it is
    // complete; recorded() waits only for existence.
    platform_test::write_file(script,
                              "#!/bin/sh\n"
                              "printf '%s\\n' \"$#\" \"$@\" > \"$VELMORA_TEST_OPENER_RECORD.tmp\"\n"
                              "mv \"$VELMORA_TEST_OPENER_RECORD.tmp\" \"$VELMORA_TEST_OPENER_RECORD\"\n",
                              fs::perms::owner_all);
    ::setenv(platform::kOpenerEnv, script.c_str(), 1);
    ::setenv("VELMORA_TEST_OPENER_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(platform::kOpenerEnv);
    ::unsetenv("VELMORA_TEST_OPENER_RECORD");
  }

  std::string recorded() {
    EXPECT_TRUE(platform_test::eventually([&] { return fs::exists(record_); }));
    return platform_test::read_file(record_);
  }

  platform_test::TempDir dir_;
  fs::path record_;
};

TEST_F(Opener, PassesTargetAsOneArgument) {
  // A shell would split this at the space and `&` and run the substitutions; the expected leading
  // "1" is the script's argument count.
  const std::string url = "https://example.test/a b?x=1&y=$(touch /tmp/pwned);`id`";
  ASSERT_TRUE(platform::open_target(url));
  EXPECT_EQ(recorded(), "1\n" + url + "\n");
}

TEST_F(Opener, RevealOpensParentFolder) {
  ASSERT_TRUE(platform::reveal_file("/srv/media/clip one.mp4"));
  EXPECT_EQ(recorded(), "1\n/srv/media\n");
}

TEST_F(Opener, RefusesBadTargets) {
  for (std::string target : {"-e", "--help", ""}) {
    auto r = platform::open_target(target);
    EXPECT_FALSE(r) << target;
  }
  // A bare file name has no parent folder to open.
  EXPECT_FALSE(platform::reveal_file("file-without-folder"));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(Opener, MissingOpenerIsAnError) {
  ::setenv(platform::kOpenerEnv, (dir_.path() / "no-such-opener").c_str(), 1);
  auto r = platform::open_target("https://example.test/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

// Uses no fixture, whose SetUp would set the variable. An empty value counts as unset.
TEST(OpenerProgram, DefaultsToXdgOpen) {
  ::unsetenv(platform::kOpenerEnv);
  EXPECT_EQ(platform::opener_program(), "xdg-open");
  ::setenv(platform::kOpenerEnv, "", 1);
  EXPECT_EQ(platform::opener_program(), "xdg-open");
  ::unsetenv(platform::kOpenerEnv);
}

}  // namespace
