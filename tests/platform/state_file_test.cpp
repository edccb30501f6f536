// The state-file reader against every kind of thing that can lie where a
// state file should: it never waits or reads without end, and whatever does
// not read is kept aside under "<name>.bad" with a log line that names it.
#include "platform/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "runtime/log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

bool exists_unfollowed(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::reset_logger_for_tests();
    ASSERT_TRUE(logging::install_file_logger((tmp_ / "test.log").string(), logging::Filter::parse("info")));
  }
  void TearDown() override { logging::reset_logger_for_tests(); }
  std::string log() const { return test_support::read_file(tmp_ / "test.log"); }

  test_support::TempDir tmp_{"velmora-state-file"};
  fs::path file_ = tmp_ / "state.json";
};

TEST_F(StateFileTest, WhatDoesNotReadIsKeptAsideAndLogged) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
    std::optional<std::string> text;  // what the read gives
    const char* why;                  // the log's reason; null: nothing logged, nothing moved
  } cases[] = {
      {"missing", [](const fs::path&) {}, std::nullopt, nullptr},
      {"a regular file", [](const fs::path& p) { test_support::write_file(p, "{}"); }, "{}", nullptr},
      {"a link to a regular file",
       [](const fs::path& p) {
         test_support::write_file(fs::path(p) += ".real", "[1]");
         fs::create_symlink(fs::path(p).filename() += ".real", p);
       },
       "[1]", nullptr},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, std::nullopt, nullptr},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt, "(a FIFO)"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt,
       "(a link to a character device)"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, std::nullopt, "(a folder)"},
      {"too long", [](const fs::path& p) { test_support::write_file(p, std::string(5000, ' ')); }, std::nullopt,
       "(more than 4096 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file_);
    fs::remove_all(fs::path(file_) += ".bad");
    // An older file kept aside is replaced.
    test_support::write_file(fs::path(file_) += ".bad", "older");
    c.make(file_);
    auto read = std::async(std::launch::async, [&] { return platform::read_state_file(file_, 4096, "test"); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read waited";
    const platform::StateRead got = read.get();
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.set_aside, c.why != nullptr);
    const fs::path bad = fs::path(file_) += ".bad";
    if (!c.why) {
      EXPECT_EQ(test_support::read_file(bad), "older");
      continue;
    }
    EXPECT_FALSE(exists_unfollowed(file_));
    EXPECT_TRUE(exists_unfollowed(bad));
    EXPECT_NE(log().find(file_.string() + " does not read " + c.why + "; kept aside as state.json.bad"),
              std::string::npos)
        << log();
  }
}

// A link to nothing is the user's to mend: logged once and left, and the
// caller told never to write over it. A link to a file of theirs that does
// not read stays a link: the linked file is kept aside beside itself.
TEST_F(StateFileTest, ALinkStaysTheUsersLink) {
  fs::create_symlink(tmp_ / "dotfiles/state.json", file_);
  platform::StateRead got = platform::read_state_file(file_, 4096, "test");
  EXPECT_FALSE(got.text);
  EXPECT_TRUE(got.left_alone);
  EXPECT_FALSE(got.set_aside);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_NE(log().find(file_.string() + " is a link to nothing"), std::string::npos) << log();

  test_support::write_file(tmp_ / "dotfiles/state.json", "cut");
  EXPECT_TRUE(platform::set_aside_state_file(file_, "not JSON", "test"));
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(test_support::read_file(tmp_ / "dotfiles/state.json.bad"), "cut");
  EXPECT_FALSE(exists_unfollowed(fs::path(file_) += ".bad"));
  EXPECT_NE(log().find("kept aside as " + (tmp_ / "dotfiles/state.json.bad").string()), std::string::npos) << log();
}

TEST_F(StateFileTest, AFolderKeptAsideBeforeIsReplacedWhenItHoldsNothing) {
  // A folder set aside earlier, empty: the new bad file takes its place.
  fs::create_directories(fs::path(file_) += ".bad");
  test_support::write_file(file_, "cut");
  platform::set_aside_state_file(file_, "not JSON", "test");
  EXPECT_EQ(test_support::read_file(fs::path(file_) += ".bad"), "cut");
  // One that holds something is left alone, and so is the bad file.
  fs::remove(fs::path(file_) += ".bad");
  fs::create_directories(fs::path(file_) += ".bad/kept");
  test_support::write_file(file_, "cut again");
  platform::set_aside_state_file(file_, "not JSON", "test");
  EXPECT_TRUE(fs::is_directory(fs::path(file_) += ".bad/kept"));
  EXPECT_EQ(test_support::read_file(file_), "cut again");
  EXPECT_NE(log().find("could not be kept aside as state.json.bad"), std::string::npos) << log();
}

}  // namespace
