// Programs and libraries are judged along every folder and link their path
// meets, and run and loaded from what was judged: a link chain through a
// folder another user can change is refused wherever it stands, and what
// passed is what runs.
#include "platform/path_judge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/created_files.h"
#include "platform/module.h"
#include "platform/process.h"
#include "support/other_user.h"
#include "test_util.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";

// As the other user, in `shared`: `sh -c script`.
void as_other_user(const std::string& script) {
  const auto run = test_support::run_as_other_user({"sh", "-c", "umask 022; " + script});
  ASSERT_TRUE(run.status.success()) << script << ": " << run.stderr_text;
}

TEST(PathJudge, ALinkChainIsJudgedAtEveryFolderAndLinkItPasses) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  platform_test::TempDir home;
  // The other user's folder, with a link to a program no one else can change.
  fs::create_directories(shared / "theirs");
  ASSERT_EQ(::chown((shared / "theirs").c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
  as_other_user("ln -s /bin/true " + (shared / "theirs/prog").string() +
                " && ln -s " + kLibrary + " " + (shared / "theirs/lib.so").string());
  // A sticky folder every user may write, with a link of the other user's
  // and one of ours.
  fs::create_directories(shared / "sticky");
  ::chmod((shared / "sticky").c_str(), 01777);
  as_other_user("ln -s /bin/true " + (shared / "sticky/their-link").string());
  fs::create_symlink("/bin/true", shared / "sticky/our-link");
  // A folder of ours its group may write, holding a link.
  fs::create_directories(shared / "group");
  fs::create_symlink("/bin/true", shared / "group/prog");
  ::chmod((shared / "group").c_str(), 0775);

  fs::create_symlink(shared / "theirs/prog", home.path() / "through-theirs");
  fs::create_symlink(shared / "theirs/lib.so", home.path() / "lib-through-theirs.so");
  fs::create_symlink("../" + (shared / "group").filename().string() + "/prog", shared / "sticky/relative");
  fs::create_symlink(shared / "sticky/relative", home.path() / "through-group");
  fs::create_symlink(shared / "sticky/our-link", home.path() / "through-sticky");
  // Scripts of ours, whose interpreters the kernel opens by name.
  auto script_of = [&](const char* name, const std::string& first_line) {
    const fs::path file = home.path() / name;
    platform_test::write_file(file, first_line + "\nexit 0\n");
    ::chmod(file.c_str(), 0755);
    return file;
  };
  const fs::path their_interpreter = script_of("interpreted-by-theirs", "#!" + (shared / "theirs/prog").string());
  const fs::path nested = script_of("interpreted-by-a-script", "#! " + their_interpreter.string() + " -e");
  const fs::path system_shell = script_of("interpreted-by-sh", "#! /bin/sh -e");

  const struct {
    const char* what;
    fs::path path;
    std::string refusal;  // empty: passes
  } cases[] = {
      // The refusal nearest the file is named: their link, in their folder.
      {"a link in another user's folder", home.path() / "through-theirs",
       (shared / "theirs/prog").string() + " belongs to another user (uid 65534)"},
      {"a link of another user's in a sticky folder", shared / "sticky/their-link",
       (shared / "sticky/their-link").string() + " belongs to another user (uid 65534)"},
      {"a relative link leading into a folder its group may write", home.path() / "through-group",
       (shared / "group").string() + " may be written by its group"},
      {"a link of ours in a sticky folder, to a system program", home.path() / "through-sticky", ""},
      {"a script whose interpreter is reached through another user's folder", their_interpreter,
       "its interpreter " + (shared / "theirs/prog").string() + ": " + (shared / "theirs/prog").string() +
           " belongs to another user (uid 65534)"},
      {"a script whose interpreter is such a script", nested,
       "its interpreter " + their_interpreter.string() + ": its interpreter " + (shared / "theirs/prog").string() +
           ": " + (shared / "theirs/prog").string() + " belongs to another user (uid 65534)"},
      {"a script the system's shell runs", system_shell, ""},
      {"the program itself", "/bin/true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const JudgedPath judged = judge_path(c.path);
    const auto why = why_others_can_change(c.path);
    auto started = Process::spawn({c.path.string()});
    if (c.refusal.empty()) {
      EXPECT_TRUE(judged.passed()) << judged.refusal.value_or("") << " " << judged.error;
      EXPECT_FALSE(why) << *why;
      ASSERT_TRUE(started) << started.error();
      EXPECT_TRUE(started->wait().success());
    } else {
      EXPECT_EQ(judged.refusal.value_or(""), c.refusal);
      EXPECT_EQ(why.value_or(""), c.refusal);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), "Failed to start " + c.path.string() + ": another user could change it: " + c.refusal);
    }
  }
  // A library is judged the same way, then loaded.
  auto refused = load_library(home.path() / "lib-through-theirs.so");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find((shared / "theirs/lib.so").string() + " belongs to another user"), std::string::npos)
      << refused.error();
  auto loaded = load_library(kLibrary);
  ASSERT_TRUE(loaded) << loaded.error();

  // What passes runs from what was judged: a script from its folder's
  // descriptor, finding what lies beside it by its own name; and the texts
  // of a start that cannot be made stay the system's.
  const platform_test::TempDir& dir = home;
  platform_test::write_file(dir.path() / "beside.txt", "found beside\n");
  platform_test::write_file(dir.path() / "script", "#!/bin/sh\ncat \"$(dirname \"$0\")/beside.txt\"\n");
  fs::permissions(dir.path() / "script", fs::perms::owner_all);
  platform_test::write_file(dir.path() / "plain", "not a program\n");
  fs::create_directories(dir.path() / "work");
  fs::copy_file("/bin/echo", dir.path() / "work/echo");

  auto script = run_captured({(dir.path() / "script").string()}, {}, std::chrono::seconds(60));
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->stdout_text, "found beside\n");
  EXPECT_TRUE(script->status.success());

  // A relative name is taken from the child's working folder.
  SpawnOptions in_work;
  in_work.working_dir = (dir.path() / "work").string();
  auto relative = run_captured({"./echo", "from the working folder"}, in_work, std::chrono::seconds(60));
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->stdout_text, "from the working folder\n");

  const struct {
    fs::path program;
    std::string error;
  } failures[] = {
      {dir.path() / "missing", "No such file or directory"},
      {dir.path() / "plain", "Permission denied"},
      {dir.path() / "plain/below", "Not a directory"},
  };
  for (const auto& f : failures) {
    auto started = Process::spawn({f.program.string()});
    ASSERT_FALSE(started) << f.program;
    EXPECT_EQ(started.error(), "Failed to start " + f.program.string() + ": " + f.error);
  }
}

}  // namespace
}  // namespace platform
