// Private folders beside a target: nothing inside can be planted by another
// user, the result takes its name by rename with the mode asked for, and a
// folder kept for a resume is reused only when it is still ours alone.
#include "platform/work_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/other_user.h"
#include "test_util.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;

// A folder every user may write, as /tmp (sticky) or a shared folder that
// is not sticky (where the kernel's link protections never apply).
struct SharedKind {
  const char* name;
  mode_t mode;
};
constexpr SharedKind kShared[] = {{"sticky 1777", 01777}, {"not sticky 0777", 0777}};

TEST(WorkFolder, AnotherUserCanPlantNothingAndTheResultIsTheUsers) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const auto& kind : kShared) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
      SCOPED_TRACE(std::string(kind.name) + ", umask " + std::to_string(mask));
      test_support::ScopedUmask umask(mask);
      test_support::PassableDir shared;
      ::chmod(shared.path().c_str(), kind.mode);
      platform_test::TempDir home;
      const fs::path precious = home.path() / "precious.txt";
      platform_test::write_file(precious, "the user's own");

      // The other user's link and file at the final names.
      const fs::path linked = shared / "linked.mp4";
      const fs::path planted = shared / "planted.mp4";
      ASSERT_EQ(test_support::run_as_other_user({"ln", "-s", precious.string(), linked.string()}).status.code, 0);
      ASSERT_EQ(test_support::run_as_other_user({"sh", "-c", "umask 0; : > " + planted.string()}).status.code, 0);

      for (const fs::path& target : {linked, planted}) {
        auto work = WorkFolder::beside(target);
        ASSERT_TRUE(work) << work.error();
        EXPECT_EQ(mode_of(work->shown()), 0700u);
        auto tried = test_support::run_as_other_user({"touch", work->file("out.mp4").string()});
        EXPECT_NE(tried.status.code, 0) << "the other user made a name inside the private folder";
        platform_test::write_file(work->file("out.mp4"), "result");
        auto placed = work->put_in_place("out.mp4", target, {.mode = user_file_mode()});
        ASSERT_TRUE(placed) << placed.error();
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
        EXPECT_EQ(platform_test::read_file(target), "result");
      }
      EXPECT_EQ(platform_test::read_file(precious), "the user's own");
    }
  }
}

TEST(WorkFolder, OnlyAWholeFileOfOursTakesTheName) {
  platform_test::TempDir dir;
  const fs::path target = dir.path() / "out.mp4";
  platform_test::write_file(target, "older");
  auto work = WorkFolder::beside(target);
  ASSERT_TRUE(work) << work.error();
  platform_test::write_file(work->file("empty"), "");
  fs::create_symlink(target, work->file("link"));
  platform_test::write_file(work->file("whole"), "new");
  fs::create_hard_link(work->file("whole"), work->file("twice"));
  struct Case {
    const char* name;
    const char* expected_error;
  };
  const Case cases[] = {
      {"missing", "nothing was written"},
      {"empty", "nothing was written"},
      {"link", "not a file this program wrote"},
      {"twice", "not a file this program wrote"},
  };
  for (const auto& c : cases) {
    auto placed = work->put_in_place(c.name, target, {.mode = 0644});
    ASSERT_FALSE(placed) << c.name;
    EXPECT_NE(placed.error().find(c.expected_error), std::string::npos) << c.name << ": " << placed.error();
  }
  EXPECT_EQ(platform_test::read_file(target), "older");
  fs::remove(work->file("twice"));
  EXPECT_FALSE(work->put_in_place("whole", target, {.mode = 0644, .replace = false}));
  ASSERT_TRUE(work->put_in_place("empty", target, {.mode = 0600, .allow_empty = true}));
  EXPECT_EQ(mode_of(target.string()), 0600u);
}

TEST(WorkFolder, GoesWithItsObjectAndLeftoversOfKilledRunsAreCleared) {
  platform_test::TempDir dir;
  const fs::path target = dir.path() / "clip.mp4";
  const fs::path outside = dir.path() / "outside.txt";
  platform_test::write_file(outside, "stays");
  fs::path first;
  {
    auto work = WorkFolder::beside(target);
    ASSERT_TRUE(work) << work.error();
    first = work->shown();
    fs::create_directories(work->file("sub"));
    platform_test::write_file(work->file("sub") / "piece", "x");
    fs::create_symlink(outside, work->file("link"));
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(platform_test::read_file(outside), "stays");

  // A killed run's folder stays until the next run for the same target.
  fs::path left;
  {
    auto work = WorkFolder::beside(target);
    ASSERT_TRUE(work);
    left = work->shown();
    platform_test::write_file(work->file("half"), "half");
    work->keep();
  }
  ASSERT_TRUE(fs::exists(left));
  auto next = WorkFolder::beside(target);
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(left));
}

// A folder of the temporary folder: made after the folders of its mark
// that killed runs left there are gone (a live run's, held, stays; another
// mark is not its to judge), and written through its descriptor: another
// user who renames it away in a temporary folder they may write (not
// sticky) and puts one of theirs, with a link, at its name gets nothing,
// and the file goes with the object from the folder renamed away.
TEST(WorkFolder, ATemporaryFolderSweepsItsMarkFirstAndIsWrittenThroughItsDescriptor) {
  platform_test::TempDir home;
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  test_support::ScopedEnv temporary("TMPDIR", tmp.string());
  const auto left = [&](const std::string& name) {
    fs::create_directories(tmp / name);
    ::chmod((tmp / name).c_str(), 0700);
    platform_test::write_file(tmp / name / "cookies.txt", "a killed run's");
    return tmp / name;
  };
  const fs::path gone = left("velmora-cookies-Ab12Cd"), live = left("velmora-cookies-Ab12Ce");
  const fs::path other_mark = left("velmora-ytdlp-Ab12Cd");
  const int live_fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX | LOCK_NB), 0);
  {
    auto work = WorkFolder::in_temporary_folder("velmora-cookies-");
    ASSERT_TRUE(work) << work.error();
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(live / "cookies.txt"));
    EXPECT_TRUE(fs::exists(other_mark / "cookies.txt"));
    EXPECT_EQ(work->shown().parent_path(), tmp);
    EXPECT_EQ(mode_of(work->shown()), 0700u);
    ASSERT_FALSE(work->write_file("cookies.txt", "the user's session"));
    EXPECT_EQ(mode_of(work->file("cookies.txt")), 0600u);
    EXPECT_EQ(platform_test::read_file(work->file("cookies.txt")), "the user's session");
  }
  ::close(live_fd);

  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  ::chmod(shared.path().c_str(), 0777);
  test_support::ScopedEnv shared_temporary("TMPDIR", shared.path().string());
  const fs::path precious = home.path() / "precious.txt";
  platform_test::write_file(precious, "the user's own");
  fs::path renamed;
  {
    auto work = WorkFolder::in_temporary_folder("velmora-cookies-");
    ASSERT_TRUE(work) << work.error();
    const std::string name = work->shown().string();
    renamed = name + ".gone";
    ASSERT_EQ(test_support::run_as_other_user({"sh", "-c",
                                               "mv '" + name + "' '" + renamed.string() + "' && mkdir -m 777 '" + name +
                                                   "' && ln -s '" + precious.string() + "' '" + name + "/cookies.txt'"})
                  .status.code,
              0);
    ASSERT_FALSE(work->write_file("cookies.txt", "the user's session"));
    EXPECT_EQ(platform_test::read_file(work->file("cookies.txt")), "the user's session");
    EXPECT_EQ(platform_test::read_file(renamed / "cookies.txt"), "the user's session");
    EXPECT_EQ(platform_test::read_file(precious), "the user's own");
    EXPECT_TRUE(fs::is_symlink(work->shown() / "cookies.txt"));
  }
  EXPECT_TRUE(fs::is_empty(renamed));
  EXPECT_EQ(platform_test::read_file(precious), "the user's own");
}

TEST(WorkFolder, AResumeFolderIsReusedOnlyWhileItIsOursAlone) {
  platform_test::TempDir dir;
  const fs::path target = dir.path() / "big.bin";
  fs::path kept;
  {
    auto work = WorkFolder::for_resume(target);
    ASSERT_TRUE(work) << work.error();
    kept = work->shown();
    EXPECT_EQ(kept.filename(), ".big.bin.velmora-part");
    EXPECT_EQ(mode_of(kept.string()), 0700u);
    platform_test::write_file(work->file("big.bin.part"), "first half");
    // Held: a second run for the same target does not share it.
    auto second = WorkFolder::for_resume(target);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().ends_with(kFolderInUseText)) << second.error();
  }
  {
    auto again = WorkFolder::for_resume(target);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(platform_test::read_file(again->file("big.bin.part")), "first half");
    again->discard();
  }
  EXPECT_FALSE(fs::exists(kept));

  // What is not ours alone at the name is refused and left as it is.
  platform_test::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere.path(), kept); }},
      {"a file", [&] { platform_test::write_file(kept, "x"); }},
      {"a folder others may read", [&] {
         fs::create_directory(kept);
         ::chmod(kept.c_str(), 0755);
       }},
  };
  for (const auto& c : cases) {
    c.make();
    auto work = WorkFolder::for_resume(target);
    EXPECT_FALSE(work) << c.name;
    if (!work) {
      EXPECT_NE(work.error().find(kept.string()), std::string::npos) << work.error();
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << c.name;
    fs::remove(kept);
  }
  if (test_support::other_user_unavailable().empty()) {
    test_support::PassableDir shared;
    ::chmod(shared.path().c_str(), 01777);
    const fs::path their = shared / ".big.bin.velmora-part";
    ASSERT_EQ(test_support::run_as_other_user({"mkdir", "-m", "700", their.string()}).status.code, 0);
    auto work = WorkFolder::for_resume(shared / "big.bin");
    EXPECT_FALSE(work) << "another user's folder was taken for ours";
  }
}

}  // namespace
}  // namespace platform
