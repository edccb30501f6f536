// Cache size, clearing and migration: known trees are measured exactly, the
// user's folders are never cleared, links are never followed into a
// deletion, and a migration never deletes anything of the new root.
#include "app_core/file_ops/cache.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "app_core/file_ops/folder_tree.h"
#include "app_core/file_ops/folders.h"
#include "fixture.h"
#include "records/record.h"
#include "support/shared_folder.h"

namespace local_files_test {
namespace {

namespace fo = app_core::file_ops;

class Cache : public LocalFiles {
 protected:
  fs::path cache() const { return cache_root_.empty() ? paths.app_cache : cache_root_; }
  void file(const fs::path& path, std::size_t size) { spit(path, std::string(size, 'c')); }
  // A custom cache root and a custom download folder, both away from the
  // default download folder, so all four sub-folders are cache.
  void download_folder_elsewhere() {
    fs::create_directories(root / "Downloads");
    spit(paths.app_data / "download_config.json",
         "{\"custom_download_dir\": \"" + (root / "Downloads").string() + "\"}");
    cache_root_ = root / "cache-root";
    fs::create_directories(cache_root_);
    spit(paths.app_data / "cache_config.json", "{\"custom_cache_dir\": \"" + cache_root_.string() + "\"}");
  }
  static std::uint64_t link_size(const fs::path& link) {
    struct stat st {};
    EXPECT_EQ(::lstat(link.c_str(), &st), 0) << link;
    return static_cast<std::uint64_t>(st.st_size);
  }
  fs::path cache_root_;
  // Every sub-folder with nested content: 100 + 200 + 300 + 400 bytes.
  void fill_cache() {
    file(cache() / "audio_transcription" / "a.wav", 100);
    file(cache() / "downloads" / "x" / "y" / "v.mp4", 200);
    file(cache() / "playback" / "p.mp4", 250);
    file(cache() / "playback" / "deep" / "er" / "q.bin", 50);
    fs::create_directories(cache() / "playback" / "empty" / "sub");
    file(cache() / "subtitles" / "s.srt", 400);
    file(cache() / "screenshots" / "shot.jpg", 5000);  // not one of the four
    file(cache() / "loose.bin", 7000);                  // directly in the root
  }
};

TEST_F(Cache, SizeOfAKnownTree) {
  download_folder_elsewhere();
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), 0u);  // nothing in the cache yet
  fill_cache();
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), 1000u);
  // Links count as themselves: a loop and a link to a file inside the cache
  // do not hang or inflate it.
  const fs::path loop = cache() / "playback" / "deep" / "loop";
  fs::create_symlink(cache() / "playback", loop);
  const fs::path link = cache() / "subtitles" / "link.srt";
  fs::create_symlink(cache() / "subtitles" / "s.srt", link);
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), 1000u + link_size(loop) + link_size(link));
  // dir_size on its own: missing, a file, only empty folders.
  EXPECT_EQ(fo::dir_size(root / "missing"), 0u);
  EXPECT_EQ(fo::dir_size(cache() / "loose.bin"), 0u);
  EXPECT_EQ(fo::dir_size(cache() / "playback" / "empty"), 0u);
}

TEST_F(Cache, ClearRemovesTheFourSubfoldersButNothingOutsideTheCache) {
  download_folder_elsewhere();
  fill_cache();
  // A link inside the cache to a folder of the user's: the link goes, the folder stays.
  file(root / "mine" / "keep.txt", 10);
  fs::create_symlink(root / "mine", cache() / "playback" / "to-mine");
  const std::uint64_t expected = 1000u + link_size(cache() / "playback" / "to-mine");
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), expected);
  auto freed = fo::clear_all_cache(app());
  ASSERT_TRUE(freed) << freed.error();
  // The link counts as itself and goes; the folder it points to stays.
  EXPECT_EQ(*freed, expected);
  for (const char* name : fo::kCacheSubfolders) EXPECT_FALSE(fs::exists(cache() / name)) << name;
  EXPECT_TRUE(fs::exists(cache() / "screenshots" / "shot.jpg"));
  EXPECT_TRUE(fs::exists(cache() / "loose.bin"));
  EXPECT_EQ(slurp(root / "mine" / "keep.txt"), std::string(10, 'c'));
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), 0u);
  const std::string log = log_text();
  EXPECT_NE(log.find("已清理缓存文件夹: playback"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("已清理缓存总计: {} bytes", expected)), std::string::npos) << log;
}

TEST_F(Cache, ClearKeepsTheDefaultDownloadFolderInsideTheCacheRoot) {
  // No download setting: the user's downloads live in <cache>/downloads.
  fill_cache();
  EXPECT_EQ(fo::get_download_dir(app()).value(), cache() / "downloads");
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), 800u);
  EXPECT_EQ(fo::clear_all_cache(app()).value(), 800u);
  EXPECT_EQ(slurp(cache() / "downloads" / "x" / "y" / "v.mp4"), std::string(200, 'c'));
  EXPECT_FALSE(fs::exists(cache() / "playback"));
}

TEST_F(Cache, ClearKeepsAUserFolderNestedInsideACacheSubfolder) {
  download_folder_elsewhere();
  fill_cache();
  const fs::path exports = cache() / "playback" / "deep" / "my-exports";
  file(exports / "cut.mp4", 30);
  spit(paths.app_data / "export_config.json",
       "{\"custom_export_dir\": \"" + exports.string() + "\"}");
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), 1000u);
  EXPECT_EQ(fo::clear_all_cache(app()).value(), 1000u);
  EXPECT_EQ(slurp(exports / "cut.mp4"), std::string(30, 'c'));
  EXPECT_FALSE(fs::exists(cache() / "playback" / "p.mp4"));
  EXPECT_FALSE(fs::exists(cache() / "playback" / "deep" / "er"));
  EXPECT_FALSE(fs::exists(cache() / "playback" / "empty"));
}

TEST_F(Cache, ClearGoesOnPastWhatItCannotRemove) {
  download_folder_elsewhere();
  fill_cache();
  fs::remove_all(cache() / "subtitles");
  file(cache() / "subtitles", 40);  // a file bearing a sub-folder's name
  auto freed = fo::clear_all_cache(app());
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 600u);
  EXPECT_TRUE(fs::is_regular_file(cache() / "subtitles"));
  EXPECT_NE(log_text().find("WARN app_core::file_ops] 清理缓存文件夹 subtitles 失败: "), std::string::npos);
  if (!running_as_root()) {
    file(cache() / "playback" / "stuck" / "f", 5);
    file(cache() / "playback" / "free", 7);
    ::chmod((cache() / "playback" / "stuck").c_str(), 0555);
    EXPECT_EQ(fo::clear_all_cache(app()).value(), 0u);  // playback failed: not counted
    EXPECT_TRUE(fs::exists(cache() / "playback" / "stuck" / "f"));
    EXPECT_FALSE(fs::exists(cache() / "playback" / "free"));
  }
}

// A chain of `depth` nested folders "d" below `top`, with a file of
// `bytes` at the bottom; built with relative calls, as the full path is far
// longer than PATH_MAX.
void deep_tree(const fs::path& top, int depth, std::size_t bytes) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int f = ::openat(fd, "bottom.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::ftruncate(f, static_cast<off_t>(bytes)), 0);
  ::close(f);
  ::close(fd);
}

TEST_F(Cache, LinksOutOfTheCacheAreCountedAndRemovedAsLinks) {
  download_folder_elsewhere();
  fill_cache();
  // A link to "/" and one back up to the folder holding the cache root: a
  // walk that followed them would count the whole disk or the user's files.
  file(root / "users-video.mp4", 999);
  const fs::path to_slash = cache() / "playback" / "slash";
  const fs::path up = cache() / "audio_transcription" / "up";
  fs::create_symlink("/", to_slash);
  fs::create_symlink(root, up);
  const std::uint64_t size = fo::get_all_cache_size(app()).value();
  EXPECT_EQ(size, 1000u + link_size(to_slash) + link_size(up));
  // What the size promised is what clearing frees.
  EXPECT_EQ(fo::clear_all_cache(app()).value(), size);
  EXPECT_EQ(slurp(root / "users-video.mp4"), std::string(999, 'c'));
  EXPECT_FALSE(fs::exists(cache() / "playback"));
  // A sub-folder that is itself a link goes as the link.
  fs::create_directories(root / "elsewhere" / "inner");
  file(root / "elsewhere" / "inner" / "f", 5);
  fs::create_symlink(root / "elsewhere", cache() / "subtitles");
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), link_size(cache() / "subtitles"));
  EXPECT_EQ(fo::clear_all_cache(app()).value(), (root / "elsewhere").string().size());
  EXPECT_FALSE(fs::exists(cache() / "subtitles"));
  EXPECT_TRUE(fs::exists(root / "elsewhere" / "inner" / "f"));
}

TEST_F(Cache, TwentyThousandLevelsAreMeasuredAndCleared) {
  download_folder_elsewhere();
  // Folder removal on a disk file system costs a journal write each: the
  // tree goes to memory (tmpfs) when the machine has one, to keep this quick.
  fs::path cache_root = cache();
  std::string shm = "/dev/shm/velmora-deep-XXXXXX";
  const bool in_memory = ::access("/dev/shm", W_OK) == 0 && ::mkdtemp(shm.data()) != nullptr;
  if (in_memory) {
    cache_root = shm;
    spit(paths.app_data / "cache_config.json", "{\"custom_cache_dir\": \"" + cache_root.string() + "\"}");
  }
  deep_tree(cache_root / "playback", 20000, 4321);
  file(cache_root / "subtitles" / "s.srt", 9);
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), 4330u);
  EXPECT_EQ(fo::clear_all_cache(app()).value(), 4330u);
  EXPECT_FALSE(fs::exists(cache_root / "playback"));
  if (in_memory) {
    (void)fo::remove_folder_tree(cache_root / "playback");
    fs::remove_all(cache_root);
  }
}

TEST_F(Cache, UserFoldersAroundOrInsideTheCacheNeverLoseAFile) {
  // Each case: where the cache root and the download folder are; the cache
  // sub-folders are always cleared, the user's files never touched.
  struct Case {
    const char* name;
    fs::path cache_root;
    fs::path download;
  };
  const Case cases[] = {
      {"cache inside the download folder", root / "Videos" / "cache", root / "Videos"},
      {"download folder is the home folder", paths.app_cache, paths.home},
      {"download folder inside the cache", root / "c2", root / "c2" / "playback" / "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.cache_root);
    fs::create_directories(c.download);
    spit(paths.app_data / "cache_config.json", "{\"custom_cache_dir\": \"" + c.cache_root.string() + "\"}");
    spit(paths.app_data / "download_config.json",
         "{\"custom_download_dir\": \"" + c.download.string() + "\"}");
    file(c.download / "mine.mp4", 70);
    file(c.cache_root / "playback" / "p.mp4", 30);
    file(c.cache_root / "subtitles" / "s.srt", 20);
    EXPECT_EQ(fo::get_all_cache_size(app()).value(), 50u);
    ASSERT_EQ(fo::clear_all_cache(app()).value(), 50u);
    EXPECT_EQ(slurp(c.download / "mine.mp4"), std::string(70, 'c'));
    EXPECT_FALSE(fs::exists(c.cache_root / "subtitles"));
    EXPECT_FALSE(fs::exists(c.cache_root / "playback" / "p.mp4"));
    EXPECT_NE(log_text().find("已清理缓存总计: 50 bytes"), std::string::npos);
  }
}

TEST_F(Cache, TheDefaultDownloadFolderStaysAfterAnotherIsChosen) {
  fill_cache();  // the cache root is the default one: <cache>/downloads held the user's videos
  fs::create_directories(root / "NewDownloads");
  spit(paths.app_data / "download_config.json",
       "{\"custom_download_dir\": \"" + (root / "NewDownloads").string() + "\"}");
  EXPECT_EQ(fo::get_all_cache_size(app()).value(), 800u);
  EXPECT_EQ(fo::clear_all_cache(app()).value(), 800u);
  EXPECT_EQ(slurp(cache() / "downloads" / "x" / "y" / "v.mp4"), std::string(200, 'c'));
  const std::string log = log_text();
  EXPECT_EQ(log.find("已清理缓存文件夹: downloads"), std::string::npos) << log;
  EXPECT_NE(log.find("缓存文件夹 downloads 是用户文件夹"), std::string::npos) << log;
}

class Migration : public Cache {
 protected:
  runtime::Result<fo::CacheMigrationResult> migrate(const fs::path& from, const fs::path& to) {
    return fo::migrate_cache_to_new_folder(app(), from.string(), to.string());
  }
};

TEST_F(Migration, MovesNestedTreesAndALargeFile) {
  const fs::path from = root / "old";
  const fs::path to = root / "new" / "root";
  std::string big(100u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  spit(from / "playback" / "a" / "b" / "c" / "big.mp4", big);
  file(from / "audio_transcription" / "x" / "t.wav", 11);
  fs::create_directories(from / "subtitles" / "empty");
  file(from / "screenshots" / "s.jpg", 3);
  auto moved = migrate(from, to);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(records::to_json(*moved),
            fmt::format("{{\"success\":true,\"migrated_size\":{},\"migrated_folders\":"
                        "[\"audio_transcription\",\"playback\",\"subtitles\"],\"error\":null}}",
                        big.size() + 11));
  EXPECT_TRUE(slurp(to / "playback" / "a" / "b" / "c" / "big.mp4") == big);
  EXPECT_TRUE(fs::is_directory(to / "subtitles" / "empty"));
  EXPECT_FALSE(fs::exists(from / "playback"));
  EXPECT_TRUE(fs::exists(from / "screenshots" / "s.jpg"));
  EXPECT_NE(log_text().find("缓存迁移完成: 3 个文件夹, " + std::to_string(big.size() + 11) + " bytes"),
            std::string::npos);
}

TEST_F(Migration, CopyFallbackCopiesTheTreeAndKeepsWhatTheTargetHad) {
  // The copy that a move across file systems uses, on the same tree shape.
  const fs::path from = root / "src";
  std::string big(100u << 20, 'z');
  spit(from / "n1" / "n2" / "big.bin", big);
  file(from / "n1" / "same.txt", 5);
  const fs::path to = root / "dst";
  file(to / "n1" / "same.txt", 9);
  file(to / "n1" / "only-target.txt", 2);
  fs::create_symlink(from, from / "n1" / "loop");  // a link back to an ancestor
  ASSERT_TRUE(fo::copy_dir_recursive(from, to));
  EXPECT_TRUE(slurp(to / "n1" / "n2" / "big.bin") == big);
  EXPECT_EQ(slurp(to / "n1" / "same.txt"), std::string(5, 'c'));
  EXPECT_TRUE(fs::exists(to / "n1" / "only-target.txt"));
  // The link is copied as a link, never followed.
  EXPECT_TRUE(fs::is_symlink(to / "n1" / "loop"));
  EXPECT_EQ(fs::read_symlink(to / "n1" / "loop"), from);
}

TEST_F(Migration, AcrossFileSystemsWhenOneIsAvailable) {
  // /dev/shm is a separate file system on most Linux machines.
  struct statvfs vfs {};
  struct stat a {}, b {};
  if (::statvfs("/dev/shm", &vfs) != 0 || ::stat("/dev/shm", &a) != 0 ||
      ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev ||
      static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < (64u << 20) || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  std::string target_root = "/dev/shm/velmora-migrate-XXXXXX";
  ASSERT_NE(::mkdtemp(target_root.data()), nullptr);
  const fs::path from = root / "old";
  file(from / "downloads" / "d" / "v.mp4", 4096);
  file(from / "subtitles" / "s.srt", 10);
  auto moved = migrate(from, fs::path(target_root) / "cache");
  const std::string copied = slurp(fs::path(target_root) / "cache" / "downloads" / "d" / "v.mp4");
  fs::remove_all(target_root);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->migrated_size, 4106u);
  EXPECT_EQ(copied, std::string(4096, 'c'));
  EXPECT_FALSE(fs::exists(from / "downloads"));
}

TEST_F(Migration, RefusesOverlappingRootsAndTouchesNothing) {
  const fs::path from = root / "cache-a";
  file(from / "playback" / "p", 3);
  const struct {
    fs::path to;
    const char* prefix;
  } cases[] = {
      {from, "目标目录与当前缓存目录相同: "},
      {root / "cache-a" / "." / "", "目标目录与当前缓存目录相同: "},
      {root / "x" / ".." / "cache-a", "目标目录与当前缓存目录相同: "},
      {from / "playback" / "inner", "目标目录不能位于当前缓存目录之内: "},
      {from / "new", "目标目录不能位于当前缓存目录之内: "},
      {root, "目标目录不能包含当前缓存目录: "},
  };
  for (const auto& c : cases) {
    auto r = migrate(from, c.to);
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_EQ(slurp(from / "playback" / "p"), "ccc");
  }
  EXPECT_FALSE(fs::exists(from / "playback" / "inner"));
  // The old root inside a cache sub-folder of the new one.
  const fs::path outer = root / "outer";
  file(outer / "downloads" / "mine.mp4", 8);
  const fs::path nested = outer / "downloads" / "old-cache";
  file(nested / "downloads" / "v", 4);
  EXPECT_FALSE(migrate(nested, outer));
  EXPECT_TRUE(fs::exists(outer / "downloads" / "mine.mp4"));
  EXPECT_TRUE(fs::exists(nested / "downloads" / "v"));
}

TEST_F(Migration, NeverDeletesWhatTheNewRootAlreadyHolds) {
  const fs::path from = root / "old";
  const fs::path to = root / "new";
  file(from / "audio_transcription" / "a", 1);
  file(from / "downloads" / "v.mp4", 2);
  file(to / "downloads" / "users-own.mp4", 3);
  auto refused = migrate(from, to);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("downloads"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::exists(to / "downloads" / "users-own.mp4"));
  EXPECT_TRUE(fs::exists(from / "audio_transcription" / "a"));  // nothing moved at all
  EXPECT_TRUE(fs::exists(from / "downloads" / "v.mp4"));
  // A file bearing the name is refused too; an empty folder is taken over.
  fs::remove_all(to / "downloads");
  file(to / "downloads", 1);
  EXPECT_FALSE(migrate(from, to));
  fs::remove(to / "downloads");
  fs::create_directories(to / "downloads");
  auto moved = migrate(from, to);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->migrated_folders, (std::vector<std::string>{"audio_transcription", "downloads"}));
  EXPECT_EQ(slurp(to / "downloads" / "v.mp4"), "cc");
}

// A migration moves only what the new root will be asked for: the user's
// download folder stays where `get_download_folder_path` names it (the
// default one is the application cache folder's "downloads" whatever the
// cache root), so after the new root is in effect the video is found there
// and clearing the new root's cache leaves it.
TEST_F(Migration, TheDownloadFolderStaysWhereTheProgramLooksAndClearingKeepsIt) {
  struct Case {
    const char* name;
    std::string custom_download;  // relative to the default root; empty for the default folder
    std::vector<std::string> moved;
  } cases[] = {
      {"the default download folder", "", {"audio_transcription", "playback"}},
      // The default folder stays too: it keeps what was downloaded before the choice.
      {"a download folder chosen inside a cache sub-folder", "playback/mine", {"audio_transcription"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path old_root = paths.app_cache;
    const fs::path new_root = root / ("new-" + std::to_string(&c - cases));
    fs::remove_all(old_root);
    fs::remove(paths.app_data / "cache_config.json");
    fs::remove(paths.app_data / "download_config.json");
    const fs::path downloads = c.custom_download.empty() ? old_root / "downloads" : old_root / c.custom_download;
    file(downloads / "myvideo.mp4", 64);
    file(old_root / "audio_transcription" / "a.wav", 3);
    file(old_root / "playback" / "p.mp4", 5);
    file(old_root / "downloads" / "d.mp4", 7);
    if (!c.custom_download.empty())
      spit(paths.app_data / "download_config.json", "{\"custom_download_dir\": \"" + downloads.string() + "\"}");

    auto moved = migrate(old_root, new_root);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->migrated_folders, c.moved);
    // The interface then saves the new root as the cache folder.
    spit(paths.app_data / "cache_config.json", "{\"custom_cache_dir\": \"" + new_root.string() + "\"}");
    auto shown = fo::get_download_folder_path(app());
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->path, downloads.string());
    EXPECT_EQ(slurp(fs::path(shown->path) / "myvideo.mp4"), std::string(64, 'c'));

    auto freed = fo::clear_all_cache(app());
    ASSERT_TRUE(freed) << freed.error();
    EXPECT_EQ(slurp(downloads / "myvideo.mp4"), std::string(64, 'c'));
    for (const auto& name : c.moved) EXPECT_FALSE(fs::exists(new_root / name)) << name << " was cleared";
    EXPECT_EQ(slurp(old_root / "downloads" / "d.mp4"), std::string(7, 'c'));
  }
}

TEST_F(Migration, MissingOldRootStillCreatesTheNewOne) {
  auto moved = migrate(root / "nothing-here", root / "fresh" / "root");
  ASSERT_TRUE(moved);
  EXPECT_EQ(records::to_json(*moved),
            "{\"success\":true,\"migrated_size\":0,\"migrated_folders\":[],\"error\":null}");
  EXPECT_TRUE(fs::is_directory(root / "fresh" / "root"));
  // An empty old root moves nothing, not even what the working folder holds.
  file(root / "cwd" / "playback" / "p", 1);
  const fs::path before = fs::current_path();
  ASSERT_EQ(::chdir((root / "cwd").c_str()), 0);
  auto empty = fo::migrate_cache_to_new_folder(app(), "", (root / "fresh2").string());
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->migrated_folders.empty());
  EXPECT_TRUE(fs::exists(root / "cwd" / "playback" / "p"));
  spit(root / "blocker", "x");
  auto blocked = migrate(root / "nothing-here", root / "blocker" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("创建目标目录失败: ", 0), 0u) << blocked.error();
}

TEST_F(Migration, ALinkToTheNewRootMovesAsALinkAndTheCopyNeverEntersItself) {
  const fs::path from = root / "old";
  const fs::path to = root / "new";
  file(from / "playback" / "p.mp4", 6);
  fs::create_directories(to);
  fs::create_symlink(to, from / "downloads");
  auto moved = migrate(from, to);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->migrated_folders, (std::vector<std::string>{"downloads", "playback"}));
  EXPECT_TRUE(fs::is_symlink(to / "downloads"));
  EXPECT_EQ(slurp(to / "playback" / "p.mp4"), std::string(6, 'c'));
  // The copy of a move across file systems, with its target inside its source.
  const fs::path src = root / "src";
  file(src / "a" / "f", 3);
  ASSERT_TRUE(fo::copy_dir_recursive(src, src / "a" / "copy"));
  EXPECT_EQ(slurp(src / "a" / "copy" / "a" / "f"), "ccc");
  EXPECT_FALSE(fs::exists(src / "a" / "copy" / "a" / "copy"));
  // FIFOs are not opened (the copy would wait for a writer); a deep tree copies.
  ASSERT_EQ(::mkfifo((src / "a" / "fifo").c_str(), 0600), 0);
  deep_tree(src / "deep", 3000, 17);
  const fs::path copy = root / "copy";
  ASSERT_TRUE(fo::copy_dir_recursive(src, copy));
  EXPECT_FALSE(fs::exists(copy / "a" / "fifo"));
  EXPECT_EQ(fo::dir_size(copy / "deep"), 17u);
  ASSERT_TRUE(fo::remove_folder_tree(copy));
  ASSERT_TRUE(fo::remove_folder_tree(src));
}

}  // namespace
}  // namespace local_files_test

namespace local_files_test {
namespace {

// A cache root the user chose in a shared folder, where another user made
// the cache's sub-folders first and filled them: their folders and files
// are neither counted nor cleared; the user's own folders beside them are.
TEST_F(Cache, AnotherUsersFoldersInASharedCacheRootAreNeitherCountedNorCleared) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const auto& kind : test_support::kSharedKinds) {
    SCOPED_TRACE(kind.name);
    test_support::SharedFolder shared(kind);
    spit(paths.app_data / "cache_config.json", "{\"custom_cache_dir\": \"" + shared.path().string() + "\"}");
    spit(root / "theirs.bin", std::string(300, 't'));
    const fs::path offered = shared.offer(root / "theirs.bin");
    for (const char* name : fo::kCacheSubfolders) ASSERT_TRUE(test_support::other_user_plants(offered, shared / name / "t.bin"));
    EXPECT_EQ(fo::get_all_cache_size(app()).value(), 0u);
    // The user's own cache beside theirs (where its users put it) is counted.
    ASSERT_EQ(::mkdir((shared / "playback.2").c_str(), 0700), 0);
    file(shared / "playback.2" / "p.mp4", 250);
    EXPECT_EQ(fo::get_all_cache_size(app()).value(), 250u);
    auto freed = fo::clear_all_cache(app());
    ASSERT_TRUE(freed) << freed.error();
    EXPECT_EQ(*freed, 250u);
    for (const char* name : fo::kCacheSubfolders) EXPECT_EQ(slurp(shared / name / "t.bin"), std::string(300, 't')) << name;
  }
}

}  // namespace
}  // namespace local_files_test
