// What the program creates is private from the start, whatever the umask:
// every way of creating a file or folder, under umask 000 and 022.
#include "platform/created_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::mode_of;

namespace {

TEST(CreatedFiles, EveryWayOfCreatingGivesItsModeWhateverTheUmask) {
  // create returns true on success. The calls that return an error are negated to fit, since an
  // empty error means it worked.
  struct Way {
    const char* name;
    std::function<bool(const fs::path&)> create;
    mode_t mode;
  };
  const std::vector<Way> ways = {
      {"make_folders", [](const fs::path& p) { return !platform::make_folders(p); }, 0700},
      {"make_folders for the velm link's folder",
       [](const fs::path& p) { return !platform::make_folders(p, platform::kSharedFolderMode); }, 0755},
      {"write_new_file", [](const fs::path& p) { return !platform::write_new_file(p, "x"); }, 0600},
      {"open_new_stream",
       [](const fs::path& p) {
         // A null stream must not reach fclose, and fclose has to return 0 because the text is
         // buffered and a failed write may only show up there.
         std::FILE* f = platform::open_new_stream(p);
         return f && std::fclose(f) == 0;
       },
       0600},
      {"open_regular_file_for_write",
       [](const fs::path& p) { return bool(platform::open_regular_file_for_write(p, O_CREAT)); }, 0600},
      {"replace_file_atomically", [](const fs::path& p) { return !platform::replace_file_atomically(p, "x"); },
       0600},
      {"FileReplacer", [](const fs::path& p) { return !platform::FileReplacer(p).replace("x"); }, 0600},
  };
  // Mask 0 removes no bits, so a creation that relied on the umask for privacy would show group or
  // other bits here. Mask 022 is the common default.
  for (mode_t mask : {0000, 0022}) {
    test_support::ScopedUmask umask(mask);
    // A new folder for each mask, so that each path is really created; the second round would
    // otherwise find the files of the first and prove nothing about creation.
    test_support::TempDir dir;
    for (const auto& way : ways) {
      // to_string prints the mask in decimal: 0022 appears as 18 in a failure message.
      SCOPED_TRACE(std::string(way.name) + " under umask " + std::to_string(mask));
      const fs::path path = dir / way.name;
      ASSERT_TRUE(way.create(path));
      EXPECT_EQ(mode_of(path), way.mode);
    }
  }
}

TEST(CreatedFiles, MakeFoldersMakesEachMissingPartPrivateAndLeavesWhatExists) {
  test_support::ScopedUmask umask(0);
  test_support::TempDir dir;
  // An unusual mode, so that any change to the existing parent would be noticed. "there" gets 0755
  // for the same reason.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0751), 0);
  fs::create_directory(dir / "there");
  ASSERT_EQ(::chmod((dir / "there").c_str(), 0755), 0);
  fs::create_directory_symlink(dir / "there", dir / "link");

  // The path runs through a link to an existing folder, so the new parts appear under "there";
  // links to folders are followed on the way.
  ASSERT_FALSE(platform::make_folders(dir / "link/a/b/c"));
  for (const char* made : {"there/a", "there/a/b", "there/a/b/c"}) EXPECT_EQ(mode_of(dir / made), 0700u) << made;
  EXPECT_EQ(mode_of(dir / "there"), 0755u);
  EXPECT_EQ(mode_of(dir.path()), 0751u);
  EXPECT_FALSE(platform::make_folders(dir / "there/a/b/c/"));  // all there: nothing to do
  EXPECT_FALSE(platform::make_folders(dir.path()));

  // Something else in the way, at the end or above it.
  test_support::write_file(dir / "file", "x");
  // Even when the path itself exists, a plain file is not accepted as the folder asked for.
  EXPECT_EQ(platform::make_folders(dir / "file"), std::error_code(ENOTDIR, std::generic_category()));
  EXPECT_EQ(platform::make_folders(dir / "file/below"), std::error_code(ENOTDIR, std::generic_category()));
  fs::create_symlink(dir / "gone", dir / "dangling");
  // Which error is left open here; what matters is that there is one and that the link's missing
  // target is not created.
  EXPECT_TRUE(platform::make_folders(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(CreatedFiles, NewFilesAreNeverWrittenThroughALinkOrIntoAFifo) {
  test_support::TempDir dir;
  test_support::write_file(dir / "target", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(platform::write_new_file(dir / "link", "over"), std::error_code(ELOOP, std::generic_category()));
  // The FIFO has no reader, so the call must give up with EINVAL rather than wait for one.
  EXPECT_EQ(platform::write_new_file(dir / "fifo", "over"), std::error_code(EINVAL, std::generic_category()));
  // The stream call reports through a null result and errno; clearing it first makes sure the
  // ELOOP below comes from this call.
  errno = 0;
  EXPECT_EQ(platform::open_new_stream(dir / "link"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(test_support::read_file(dir / "target"), "kept");

  // An existing file is emptied and written again; its mode stays.
  test_support::write_file(dir / "old", "longer old text");
  // Differs from the 0600 that new files get, so a file that was deleted and created anew, or
  // reset to the default, would be found out.
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0640), 0);
  ASSERT_FALSE(platform::write_new_file(dir / "old", "new"));
  EXPECT_EQ(test_support::read_file(dir / "old"), "new");
  EXPECT_EQ(mode_of(dir / "old"), 0640u);
}

TEST(CreatedFiles, WhatAnEarlierVersionLeftOpenIsMadePrivateAgainButNeverThroughALink) {
  test_support::TempDir dir;
  fs::create_directory(dir / "open");
  fs::create_directory(dir / "target");
  fs::create_directory(dir / "theirs");
  // Set by chmod because create_directory's own mode is reduced by the umask, and these folders
  // must really be open to all.
  for (const char* f : {"open", "target", "theirs"}) ASSERT_EQ(::chmod((dir / f).c_str(), 0777), 0);
  fs::create_directory_symlink(dir / "target", dir / "link");
  // Another user's folder (only root can make one here; else it stays ours).
  const bool theirs = ::chown((dir / "theirs").c_str(), test_support::kOtherUid, test_support::kOtherUid) == 0;
  test_support::write_file(dir / "log", "x");
  ASSERT_EQ(::chmod((dir / "log").c_str(), 0666), 0);

  // True means the mode was changed, not merely that it is private now, which is why the second
  // call gives false.
  EXPECT_TRUE(platform::make_private_again(dir / "open"));
  EXPECT_FALSE(platform::make_private_again(dir / "open"));  // nothing left to do
  EXPECT_FALSE(platform::make_private_again(dir / "link"));
  // When the folder was handed over, it must be left alone even by root, who could change it. When
  // chown failed it is still ours and is made private like "open".
  EXPECT_EQ(platform::make_private_again(dir / "theirs"), !theirs);
  const int fd = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The overload for a descriptor acts on the file already open, so no path is looked up again.
  EXPECT_TRUE(platform::make_private_again(fd));
  ::close(fd);
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
  // The link's target keeps its open mode, which shows that the link was not followed.
  EXPECT_EQ(mode_of(dir / "target"), 0777u);
  EXPECT_EQ(mode_of(dir / "theirs"), theirs ? 0777u : 0700u);
  EXPECT_EQ(mode_of(dir / "log"), 0600u);
}

// Another local user cannot read, list or change what was made.
TEST(CreatedFiles, AnotherUserCannotReachWhatWasMade) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::ScopedUmask umask(0);
  test_support::PassableDir dir;
  ASSERT_FALSE(platform::make_folders(dir / "data/sub"));
  ASSERT_FALSE(platform::write_new_file(dir / "data/sub/secret", "secret"));
  ASSERT_FALSE(platform::make_folders(dir / "bin", platform::kSharedFolderMode));

  // Each command must fail for the other user: reading the file, listing its folder, and adding an
  // entry to the private folder or to the shared one. The shared folder's 0755 lets others in to
  // read but not to write.
  const struct {
    std::vector<std::string> argv;
  } tries[] = {
      {{"cat", (dir / "data/sub/secret").string()}},
      {{"ls", (dir / "data").string()}},
      {{"touch", (dir / "data/planted").string()}},
      {{"touch", (dir / "bin/planted").string()}},
  };
  for (const auto& t : tries) {
    SCOPED_TRACE(t.argv.front() + " " + t.argv.back());
    const auto run = test_support::run_as_other_user(t.argv);
    EXPECT_NE(run.status.code, 0) << run.stdout_text;
    // The exit code alone would not show whether some of the text was printed before the command
    // failed.
    EXPECT_EQ(run.stdout_text.find("secret"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir / "bin/planted"));
}

}  // namespace
