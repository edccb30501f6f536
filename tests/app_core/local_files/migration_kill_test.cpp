// A cache migration of the real program killed at every step (SIGKILL at
// each rename, injected with strace, and once in the middle of a copy onto a
// tmpfs of its own): the next start puts the whole cache back in the root
// the program reads, a migration asked again between the same roots goes on
// where the killed one stopped, and both end with every file whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "app_core/file_ops/cache.h"
#include "shell/headless.h"
#include "support/invoke_harness.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fo = app_core::file_ops;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

constexpr const char* kIdentifier = "co.velmora.desktop";

// Every file under `root` (relative path -> bytes), the migration's own
// marks left out only when `all` is false.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = test_support::read_file(it->path());
  }
  return out;
}

// The four sub-folders with a file each, and a bigger one in playback.
void fill(const fs::path& root, std::size_t big = 4 << 20) {
  for (const char* name : fo::kCacheSubfolders) test_support::write_file(root / name / "deep" / "f.bin", name);
  std::string bytes(big, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 512) bytes[i] = static_cast<char>(i / 512);
  test_support::write_file(root / "playback" / "big.mp4", bytes);
}

// A cache of 200 MiB in playback, to move onto a tmpfs of its own: a copy
// long enough to be caught at work. Filled only where the tmpfs is mounted.
struct BigCache {
  TempDir scratch;
  test_support::SmallTmpfs other{scratch / "other-volume", 512 << 20};
  TempDir home;
  fs::path from = home / "old-cache";
  fs::path to = other.path() / "new-cache";
  std::map<std::string, std::string> before;
  BigCache() {
    if (!other.mounted()) return;
    fill(from, 200 << 20);
    before = tree(from);
  }
};

class MigrationKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::strace_can_inject()) GTEST_SKIP() << "strace cannot trace here";
  }
  Json migrate(const fs::path& from, const fs::path& to) {
    return Json{{"command", "migrate_cache_to_new_folder"}, {"args", {{"fromPath", from.string()}, {"toPath", to.string()}}}};
  }
  Json size() { return Json{{"command", "get_all_cache_size"}, {"args", Json::object()}}; }
  fs::path journal(const fs::path& home) const { return home / ".local/share" / kIdentifier / "cache-migration.json"; }
  // The folders of a program started with `home` as HOME, for one in this process.
  static shell::Paths paths_of(const fs::path& home) {
    auto paths = shell::Paths::from_environment(kIdentifier);
    paths.home = home;
    paths.app_data = home / ".local/share" / kIdentifier;
    paths.app_config = home / ".config" / kIdentifier;
    paths.app_cache = home / ".cache" / kIdentifier;
    return paths;
  }
};

// The migration's moves are its renameat calls (the program's other
// renames, on other threads, use rename): the kill lands on the Nth of them.
// Killed at each rename (one volume: one rename per sub-folder; across
// volumes: the failed rename, the copy's rename into place and the source's
// rename to its trash name, per sub-folder), then the next start: the whole
// cache is back in the old root, the new root holds nothing of it, and the
// migration then succeeds whole.
TEST_F(MigrationKill, TheNextStartPutsAKilledMigrationBack) {
  TempDir scratch;
  test_support::SmallTmpfs other(scratch / "other-volume", 64 << 20);
  struct Road {
    const char* name;
    fs::path to;
    int renames;
  };
  std::vector<Road> roads = {{"one volume", fs::path(), 4}};
  if (other.mounted()) roads.push_back({"across volumes", other.path(), 12});
  for (const auto& road : roads) {
    for (int step = 1; step <= road.renames; ++step) {
      SCOPED_TRACE(std::string(road.name) + ", kill at rename " + std::to_string(step));
      TempDir home;
      const fs::path from = home / "old-cache";
      const fs::path to = (road.to.empty() ? home.path() : road.to) / ("new-cache-" + std::to_string(step));
      fill(from);
      const auto before = tree(from);
      auto killed = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {migrate(from, to)},
                                             {"renameat:signal=KILL:when=" + std::to_string(step)});
      ASSERT_TRUE(killed.replies.empty()) << killed.replies[0].dump();
      ASSERT_TRUE(fs::exists(journal(home.path())));

      // The next start: the program's setup step.
      auto next = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {});
      EXPECT_FALSE(next.killed) << next.stderr_text;
      EXPECT_EQ(tree(from), before);
      EXPECT_EQ(tree(to), (std::map<std::string, std::string>{}));
      EXPECT_FALSE(fs::exists(journal(home.path())));

      auto again = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {migrate(from, to)});
      ASSERT_EQ(again.replies.size(), 1u) << again.stderr_text;
      EXPECT_EQ(again.replies[0]["ok"]["migrated_folders"].size(), 4u) << again.replies[0].dump();
      EXPECT_EQ(tree(to), before);
      EXPECT_EQ(tree(from), (std::map<std::string, std::string>{}));
      std::error_code ec;
      fs::remove_all(to, ec);
    }
  }
}

// Killed in the middle of copying playback onto another volume (a real
// SIGKILL once the copy holds a few megabytes), and asked again between the
// same roots before any other start: the migration goes on, and the
// sub-folders moved before the kill count as moved.
TEST_F(MigrationKill, AMigrationAskedAgainGoesOnWhereTheKilledOneStopped) {
  BigCache big;
  if (!big.other.mounted()) GTEST_SKIP() << big.other.refusal();
  TempDir& home = big.home;
  const fs::path &from = big.from, &to = big.to;
  const auto& before = big.before;

  test_support::InvokeChild child(VELMORA_INVOKE_PROGRAM, home.path(), {migrate(from, to)});
  ASSERT_TRUE(child.started()) << child.start_error();
  const fs::path stage = to / ".playback.velmora-migrating" / "big.mp4";
  std::error_code ec;
  child.wait_until([&] { return fs::exists(stage, ec) && fs::file_size(stage, ec) > (8u << 20); },
                   std::chrono::minutes(2));
  ASSERT_FALSE(child.ended()) << "the migration ended before the copy was half done";
  ASSERT_TRUE(fs::exists(stage, ec)) << "the copy never started";
  child.kill();
  // Half there, and the program would still read the old root.
  EXPECT_TRUE(fs::exists(to / "audio_transcription"));
  EXPECT_TRUE(fs::exists(from / "playback" / "big.mp4"));

  // In a running program (no start in between): asked again. While the
  // killed one's copy was going on, a second one would have been refused:
  // tried below with a live one.
  shell::HeadlessApp app(shell::AppConfig{}, paths_of(home.path()));
  auto again = fo::migrate_cache_to_new_folder(app.app(), from.string(), to.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->migrated_folders,
            (std::vector<std::string>{"audio_transcription", "downloads", "playback", "subtitles"}));
  EXPECT_EQ(tree(to), before);
  EXPECT_EQ(tree(from), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(fs::exists(journal(home.path())));
}

// Something in the new root that is not this program's unfinished
// migration is still refused, and a migration between other roots undoes
// the stopped one first.
TEST_F(MigrationKill, OnlyARealConflictIsRefused) {
  TempDir home;
  const fs::path from = home / "old-cache";
  fill(from);
  const auto before = tree(from);
  const fs::path to = home / "new-cache";
  auto killed = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {migrate(from, to)},
                                         {"renameat:signal=KILL:when=3"});
  ASSERT_TRUE(killed.replies.empty());

  shell::HeadlessApp app(shell::AppConfig{}, paths_of(home.path()));
  // Another target root: the stopped migration goes back first.
  const fs::path elsewhere = home / "elsewhere";
  test_support::write_file(elsewhere / "subtitles" / "mine.txt", "the user's");
  auto refused = fo::migrate_cache_to_new_folder(app.app(), from.string(), elsewhere.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "目标目录中已存在 subtitles，请先移走它或选择其他目录: " + (elsewhere / "subtitles").string());
  EXPECT_EQ(tree(from), before);
  EXPECT_EQ(test_support::read_file(elsewhere / "subtitles" / "mine.txt"), "the user's");
  EXPECT_FALSE(fs::exists(to / "playback"));
}

// Two migrations at once, in two processes: while one copies, the other
// is refused and touches nothing; the first then ends whole.
TEST_F(MigrationKill, ASecondMigrationWhileOneRunsIsRefused) {
  BigCache big;
  if (!big.other.mounted()) GTEST_SKIP() << big.other.refusal();
  TempDir& home = big.home;
  const fs::path &from = big.from, &to = big.to;
  const auto& before = big.before;
  // Its moves slowed (half a second each) so that it is still at work.
  test_support::InvokeChild running(VELMORA_INVOKE_PROGRAM, home.path(), {migrate(from, to)},
                                    {"renameat:delay_enter=500000"});
  std::error_code ec;
  running.wait_until([&] { return fs::exists(journal(home.path()), ec); }, std::chrono::minutes(2));
  shell::HeadlessApp app(shell::AppConfig{}, paths_of(home.path()));
  auto second = fo::migrate_cache_to_new_folder(app.app(), from.string(), (home / "third").string());
  const test_support::InvokeRun first = running.finish();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "另一个缓存迁移正在进行，请等它结束后再试");
  EXPECT_FALSE(fs::exists(home / "third" / "playback"));
  ASSERT_EQ(first.replies.size(), 1u) << first.stderr_text;
  EXPECT_EQ(first.replies[0]["ok"]["migrated_folders"].size(), 4u) << first.replies[0].dump();
  EXPECT_EQ(tree(to), before);
}

}  // namespace
