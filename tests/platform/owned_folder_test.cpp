// Folders and files found already there, as another local user leaves them
// in a shared folder: the user's own are used, theirs never are.
#include "platform/owned_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/shared_folder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kTheirs = "belongs to another user (uid " + std::to_string(test_support::kOtherUid) + ")";

platform::OwnedFolder base(const fs::path& path) {
  auto folder = platform::open_base_folder(path);
  EXPECT_TRUE(folder) << folder.error();
  return folder ? std::move(*folder) : platform::OwnedFolder();
}

void write(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The name another user took first is passed over for the next, private
// one, which every later call finds again, also once theirs is gone.
TEST(OwnedFolder, TheProgramsOwnFolderIsNeverOneAnotherUserMadeFirst) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const auto& kind : test_support::kSharedKinds) {
    for (mode_t mask : test_support::kUmasks) {
      SCOPED_TRACE(std::string(kind.name) + ", umask " + std::to_string(mask));
      test_support::ScopedUmask umask(mask);
      test_support::SharedFolder shared(kind);
      ASSERT_TRUE(test_support::other_user_makes_folders(shared / "playback"));
      ASSERT_TRUE(test_support::other_user_makes_folders(shared / "playback.2"));
      const platform::OwnedFolder root = base(shared.path());

      auto none = platform::own_folder_or_beside(root, "playback", platform::Missing::Fail);
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error(), "no folder of this user's at " + (shared / "playback").string() + ": " +
                                  (shared / "playback").string() + " " + kTheirs);
      auto own = platform::own_folder_or_beside(root, "playback", platform::Missing::Make);
      ASSERT_TRUE(own) << own.error();
      EXPECT_EQ(own->path(), shared / "playback.3");
      EXPECT_EQ(test_support::owner_of(own->path()), static_cast<long>(::geteuid()));
      EXPECT_EQ(test_support::mode_of(own->path().string()), 0700u);

      ASSERT_TRUE(test_support::run_as_other_user({"rmdir", (shared / "playback").string()}).status.success());
      for (auto missing : {platform::Missing::Fail, platform::Missing::Make}) {
        auto again = platform::own_folder_or_beside(root, "playback", missing);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->path(), shared / "playback.3");
      }
      EXPECT_FALSE(fs::exists(shared / "playback"));
    }
  }
}

// One folder on a way below a base: the user's passes whatever its mode,
// root's only when no one else may write it, nothing else does.
TEST(OwnedFolder, AFolderOnTheWayIsTheUsersOrRefusedByName) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::SharedFolder shared(test_support::kSharedKinds[0]);
  const platform::OwnedFolder root = base(shared.path());
  ASSERT_TRUE(test_support::other_user_makes_folders(shared / "theirs"));
  fs::create_directory(shared / "mine");
  ::chmod((shared / "mine").c_str(), 0777);
  fs::create_directory_symlink(shared / "mine", shared / "link");
  write(shared / "file", "x");
  const struct {
    const char* name;
    platform::Missing missing;
    std::string error;  // empty: opened
  } cases[] = {
      {"theirs", platform::Missing::Make, (shared / "theirs").string() + " " + kTheirs},
      {"mine", platform::Missing::Fail, ""},
      {"link", platform::Missing::Make, (shared / "link").string() + " is a link"},
      {"file", platform::Missing::Make, (shared / "file").string() + " is not a folder"},
      {"new", platform::Missing::Fail, (shared / "new").string() + ": No such file or directory"},
      {"new", platform::Missing::Make, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = platform::open_owned_folder(root, c.name, c.missing);
    EXPECT_EQ(opened ? std::string() : opened.error(), c.error);
  }
  EXPECT_EQ(test_support::mode_of((shared / "new").string()), 0700u);
}

// A cached entry counts only when it is the user's own regular file.
TEST(OwnedFolder, OnlyTheUsersOwnFileIsTakenForACachedEntry) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::SharedFolder shared(test_support::kSharedKinds[0]);
  const fs::path private_dir = shared / "private";
  fs::create_directory(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  const fs::path offered = shared.offer("/etc/hostname");
  ASSERT_TRUE(test_support::other_user_plants(offered, shared / "theirs.mp4"));
  write(shared / "mine.mp4", "m");
  write(shared / "open.mp4", "o", 0666);
  write(private_dir / "open.mp4", "o", 0666);
  fs::create_symlink(shared / "mine.mp4", shared / "link.mp4");
  write(shared / "linked.mp4", "l");
  fs::create_hard_link(shared / "linked.mp4", shared / "second-name.mp4");
  fs::create_directory(shared / "folder.mp4");
  const struct {
    fs::path path;
    bool own;
  } cases[] = {
      {shared / "mine.mp4", true},
      {private_dir / "open.mp4", true},  // no one else can reach it
      {shared / "open.mp4", false},
      {shared / "theirs.mp4", false},
      {shared / "link.mp4", false},
      {shared / "linked.mp4", false},
      {shared / "folder.mp4", false},
      {shared / "missing.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_own_file(c.path), c.own) << c.path;
}

// A folder handed to another program by name: every folder on its way must
// be one nobody else can rename entries in, and itself one nobody else can
// add to; its links are resolved once and the resolved path is answered.
TEST(OwnedFolder, AFolderHandedOnByNameIsOneNobodyElseCanChange) {
  test_support::TempDir dir;
  const fs::path top = dir.path() / "top";
  const struct {
    const char* name;
    mode_t top_mode;
    mode_t fonts_mode;
    std::string error;  // empty: opened
  } cases[] = {
      {"private", 0755, 0755, ""},
      {"sticky above", 01777, 0755, ""},
      {"everyone writes above", 0777, 0755, (top).string() + " may be written by every user"},
      {"the group writes above", 0775, 0755, (top).string() + " may be written by its group"},
      {"everyone adds to it", 0755, 01777, (top / "fonts").string() + " may be written by every user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(top / "fonts");
    ::chmod(top.c_str(), c.top_mode);
    ::chmod((top / "fonts").c_str(), c.fonts_mode);
    fs::remove(dir.path() / "link");
    fs::create_directory_symlink(top, dir.path() / "link");
    auto opened = platform::open_unchangeable_folder(dir.path() / "link" / "fonts");
    EXPECT_EQ(opened ? std::string() : opened.error(), c.error);
    if (opened) {
      EXPECT_EQ(opened->path(), fs::canonical(top / "fonts"));
      write(top / "fonts" / "a.ttf", "f");
      EXPECT_EQ(platform::why_others_can_change_file(*opened, "a.ttf"), std::nullopt);
      ::chmod((top / "fonts" / "a.ttf").c_str(), 0664);
      EXPECT_EQ(platform::why_others_can_change_file(*opened, "a.ttf"),
                (opened->path() / "a.ttf").string() + " may be written by its group");
      fs::remove(top / "fonts" / "a.ttf");
    }
  }
}

// A picture or mark rewritten by the program replaces a link at its name
// and never writes through it.
TEST(OwnedFolder, AReplacedFileNeverWritesThroughALink) {
  test_support::TempDir dir;
  write(dir.path() / "precious", "precious", 0600);
  fs::create_symlink(dir.path() / "precious", dir.path() / "icon.png");
  const platform::OwnedFolder folder = base(dir.path());
  EXPECT_EQ(platform::replace_file_in(folder, "icon.png", "PNG"), 0);
  EXPECT_EQ(test_support::read_file(dir.path() / "precious"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "icon.png"));
  EXPECT_EQ(test_support::read_file(dir.path() / "icon.png"), "PNG");
  EXPECT_EQ(test_support::mode_of((dir.path() / "icon.png").string()), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file is left";
}

}  // namespace
