#include "shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "support/foreign_listener.h"
#include "support/shared_folder.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Received {
  runtime::OneShot<shell::SecondLaunch> first;
  shell::SingleInstance::Handler handler() {
    return [first = first](shell::SecondLaunch l) mutable { first.set(std::move(l)); };
  }
};

}  // namespace

TEST(SingleInstance, SecondLaunchReachesThePrimary) {
  shell_test::TempDir dir;
  Received received;
  auto primary = shell::SingleInstance::claim("co.test.app", {{"/bin/app"}, "/"}, received.handler(), dir.path());
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_TRUE(primary->primary);
  EXPECT_FALSE(primary->forwarded);

  auto second = shell::SingleInstance::claim("co.test.app", {{"/bin/app", "--url", "https://x.test/a b"}, "/home/u"},
                                             {}, dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->primary);

  auto launch = received.first.wait_for(30s);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args, (std::vector<std::string>{"/bin/app", "--url", "https://x.test/a b"}));
  EXPECT_EQ(launch->cwd, "/home/u");
}

// A socket of another user's where the primary's should be gets no launch.
TEST(SingleInstance, ALaunchGoesToNoOtherUsersSocket) {
  shell_test::TempDir dir;
  // The primary's lock is held, so the launch is forwarded.
  const int lock = ::open((dir.path() / "co.test.app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  test_support::ForeignListener nobody((dir.path() / "co.test.app.sock").string(), "ok");
  if (!nobody.listening()) {
    ::close(lock);
    GTEST_SKIP() << nobody.failure();
  }
  auto second = shell::SingleInstance::claim("co.test.app", {{"/bin/app", "velmora-desktop://oauth/callback?code=c"}, "/"},
                                             {}, dir.path());
  ::close(lock);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("belongs to another user"), std::string::npos) << second.error();
  EXPECT_EQ(nobody.stop(), "");
}

TEST(SingleInstance, NextLaunchBecomesPrimaryAfterTheFirstEnds) {
  shell_test::TempDir dir;
  {
    auto first = shell::SingleInstance::claim("co.test.app", {}, {}, dir.path());
    ASSERT_TRUE(first && first->primary);
  }
  // A stale socket file from a crashed primary does not get in the way either.
  {
    std::ofstream(dir.path() / "co.test.app.sock") << "stale";
  }
  auto again = shell::SingleInstance::claim("co.test.app", {}, {}, dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->primary);
}

TEST(SingleInstance, GarbageFromAPeerIsIgnored) {
  shell_test::TempDir dir;
  Received received;
  auto primary = shell::SingleInstance::claim("co.test.app", {}, received.handler(), dir.path());
  ASSERT_TRUE(primary && primary->primary);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, primary->primary->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "not json", 8), 8);
  ::shutdown(fd, SHUT_WR);
  char buf[4];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // no acknowledgement
  ::close(fd);
  // The listener still serves real launches afterwards.
  auto second = shell::SingleInstance::claim("co.test.app", {{"/bin/app"}, "/w"}, {}, dir.path());
  ASSERT_TRUE(second && second->forwarded);
  EXPECT_EQ(received.first.wait_for(30s)->cwd, "/w");
}

TEST(SingleInstance, DeliverToRunsTheAppsSecondInstanceHandlerOnTheMainThread) {
  shell_test::HeadlessFixture f;
  runtime::OneShot<std::string> got;
  f.app.on_second_instance([got](const shell::App& app, const std::vector<std::string>& args,
                                 const std::string& cwd) mutable { got.set(args.back() + "@" + cwd); });
  shell::deliver_to(f.app)({{"/bin/app", "file.mp4"}, "/d"});
  EXPECT_FALSE(got.is_set());
  f.headless.pump();
  EXPECT_EQ(got.wait_for(0s), "file.mp4@/d");
}

// $XDG_RUNTIME_DIR is used only when it is the user's and no one else may
// add to it or replace what is in it (a value kept from another account, or
// a shared folder): there another user could hold the lock, plant the
// socket or remove ours. Otherwise the private folder in the temp folder.
TEST(SingleInstance, TheRuntimeFolderIsUsedOnlyWhenItIsTheUsersAlone) {
  shell_test::TempDir dir;
  test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
  const fs::path fallback = dir.path() / ("co.test.app-" + std::to_string(::getuid()));
  struct Case {
    const char* name;
    mode_t mode;
    bool nobodys;
    bool used;
  } cases[] = {
      {"ours, 0700", 0700, false, true},
      {"ours, 0755", 0755, false, true},
      {"ours, writable by all", 0777, false, false},
      {"ours, writable by the group", 0770, false, false},
      {"another user's, 0700", 0700, true, false},
      {"another user's, writable by all", 0777, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = dir.path() / "run";
    fs::remove_all(run);
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(run.c_str(), c.mode), 0);
    if (c.nobodys && ::chown(run.c_str(), test_support::kNobody, test_support::kNobody) != 0)
      GTEST_SKIP() << "chown to another user needs root";
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
    auto folder = shell::SingleInstance::default_folder("co.test.app");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.used ? run : fallback);
  }
  fs::remove_all(dir.path() / "run");
}

// Without $XDG_RUNTIME_DIR the folder's name in the temporary folder is one
// anybody can guess. A folder another user made there first (mkdir -m 777)
// is passed over for a private one of the user's beside it, and every launch
// finds that same one: a second launch still reaches the first.
TEST(SingleInstance, AFallbackNameAnotherUserTookFirstIsPassedOver) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  for (const auto& kind : test_support::kSharedKinds) {
    for (mode_t mask : test_support::kUmasks) {
      SCOPED_TRACE(std::string(kind.name) + ", umask " + std::to_string(mask));
      test_support::SharedFolder shared(kind);
      test_support::ScopedEnv tmp("TMPDIR", shared.path().string());
      test_support::ScopedUmask umask(mask);
      const fs::path taken = shared / ("co.test.app-" + std::to_string(::geteuid()));
      ASSERT_TRUE(test_support::other_user_makes_folders(taken));

      auto folder = shell::SingleInstance::default_folder("co.test.app");
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_NE(*folder, taken);
      EXPECT_EQ(folder->parent_path(), shared.path());
      EXPECT_EQ(test_support::owner_of(*folder), static_cast<long>(::geteuid()));
      EXPECT_EQ(test_support::mode_of(folder->string()), 0700u);

      Received received;
      auto primary = shell::SingleInstance::claim("co.test.app", {{"/bin/app"}, "/"}, received.handler());
      ASSERT_TRUE(primary) << primary.error();
      ASSERT_TRUE(primary->primary);
      EXPECT_EQ(primary->primary->socket_path().parent_path(), *folder);
      // Their folder going away later changes nothing: the launch finds the
      // user's folder, not a new one under the first name.
      ASSERT_TRUE(test_support::run_as_other_user({"rmdir", taken.string()}).status.success());
      auto second = shell::SingleInstance::claim("co.test.app", {{"/bin/app", "velmora-desktop://open?x=1"}, "/w"}, {});
      ASSERT_TRUE(second) << second.error();
      EXPECT_TRUE(second->forwarded);
      auto launch = received.first.wait_for(30s);
      ASSERT_TRUE(launch);
      EXPECT_EQ(launch->args, (std::vector<std::string>{"/bin/app", "velmora-desktop://open?x=1"}));
      EXPECT_FALSE(fs::exists(taken)) << "nothing of the user's was made under the name they gave up";
    }
  }
}
