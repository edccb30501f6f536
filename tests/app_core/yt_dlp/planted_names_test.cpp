// Another local user against the yt-dlp downloads into a shared folder: a
// sticky one like /tmp and one anyone may write that is not sticky (where
// the kernel's link and file protections never apply; here they are off
// anyway). Every name yt-dlp may write beside the target is planted first
// (links to a private file of the user's, or 0666 files of the other
// user's), and a watcher swaps a link in at every file created there while
// the download runs. Debian's yt-dlp on media served on 127.0.0.1, under
// umask 000 and 022.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "app_core/yt_dlp/download.h"
#include "fixture.h"
#include "support/generated_media.h"
#include "support/folder_renamer.h"
#include "support/link_swapper.h"
#include "support/other_user.h"
#include "support/shared_folder.h"
#include "support/static_http_server.h"

using namespace app_core::yt_dlp;
using namespace ytdlp_test;

namespace {

struct Road {
  const char* what;
  const char* link;                 // on the test server
  std::string output;               // the name asked for
  std::string result;               // the name of the file made
  std::vector<std::string> names;   // what yt-dlp may write beside it, and the run's folder
};

}  // namespace

TEST(PlantedNames, NothingAnotherUserPlantsIsWrittenThroughOrBecomesTheResult) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  TempDir media;
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-f", "lavfi", "-i",
                      "sine=duration=1", "-shortest", "-c:v", "libx264", "-c:a", "aac", (media / "v.mp4").string()}));
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=duration=5", "-c:a", "aac", (media / "a.m4a").string()}));
  test_support::StaticHttpServer server;
  server.serve_file("/v.mp4", media / "v.mp4", "video/mp4");
  server.serve_file("/a.m4a", media / "a.m4a", "audio/mp4");
  server.start();
  // The user's private file that the links point to.
  const fs::path victim = shared / "precious.txt";
  write_file(victim, "the user's own words");
  ::chmod(victim.c_str(), 0600);

  const Road roads[] = {
      {"video", "/v.mp4", "yt.mp4", "yt.mp4",
       {"yt.mp4", "yt.mp4.part", "yt.mp4.ytdl", "yt.temp.mp4", "yt.mp4.part-Frag1", ".yt.mp4.velmora-part"}},
      {"sound only", "/a.m4a", "yt.m4a", "yt.mp3",
       {"yt.m4a", "yt.m4a.part", "yt.mp3", "yt.temp.mp3", "yt.m4a.ytdl", ".yt.m4a.velmora-part"}},
  };
  const struct {
    const char* what;
    mode_t mode;
  } folders[] = {{"sticky", 01777}, {"writable by all, not sticky", 0777}};
  int n = 0;
  for (const auto& road : roads) {
    for (const auto& folder : folders) {
      for (mode_t mask : {mode_t{0}, mode_t{022}}) {
        for (bool link : {true, false}) {
          SCOPED_TRACE(fmt::format("{}, {} folder, umask {:03o}, planted {}", road.what, folder.what, mask,
                                   link ? "links" : "0666 files"));
          const fs::path place = shared / ("f" + std::to_string(++n));
          fs::create_directories(place);
          ::chmod(place.c_str(), folder.mode);
          for (const auto& name : road.names)
            ASSERT_TRUE(test_support::plant_as_other_user(place, name, victim, link)) << name;
          test_support::LinkSwapper watcher(place, victim);
          ASSERT_TRUE(watcher.watching());
          TempDir app;
          YtdlpContext ctx = test_context(app / "data");
          ctx.downloads_dir = [&]() -> runtime::Result<fs::path> { return place; };
          ctx.cache_root = [&]() -> runtime::Result<fs::path> { return app / "cache"; };
          write_script(app / "data" / "libs" / "deno", "echo deno 1\n");
          install_real_ytdlp(app / "data");
          test_support::ScopedUmask umask(mask);
          DownloadOptions options;
          options.url = server.url(road.link);
          options.output_path = road.output;
          options.audio_only = road.result != road.output;
          auto made = ytdlp_download_video(ctx, options);
          ASSERT_TRUE(made) << made.error();
          EXPECT_EQ(fs::path(*made), place / road.result);

          // The result is a file of the user's own, with the user's mode.
          struct stat st {};
          ASSERT_EQ(::lstat(made->c_str(), &st), 0);
          EXPECT_TRUE(S_ISREG(st.st_mode));
          EXPECT_EQ(st.st_uid, ::geteuid());
          EXPECT_EQ(st.st_nlink, 1u);
          EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
          if (road.result == "yt.mp4") {
            EXPECT_TRUE(read_file(*made) == read_file(media / "v.mp4"));
          }
          // Nothing was written through a link, nor into the other user's files.
          EXPECT_EQ(read_file(victim), "the user's own words");
          for (const auto& name : road.names) {
            if (name == road.result) continue;
            SCOPED_TRACE(name);
            struct stat planted {};
            ASSERT_EQ(::lstat((place / name).c_str(), &planted), 0);
            EXPECT_EQ(planted.st_uid, test_support::kOtherUid);
            if (link) {
              EXPECT_TRUE(S_ISLNK(planted.st_mode));
            } else {
              EXPECT_EQ(planted.st_size, 0);
            }
          }
        }
      }
    }
  }
}

// The other user renames the run's private folder away as yt-dlp starts and
// puts one of theirs at its name: a "media" folder holding links to a
// private file of the user's at the names yt-dlp writes, and links at the
// records yt-dlp appends to. yt-dlp still writes into the folder the
// program holds, the result is whole at its name, and the user's file is
// untouched. In a folder every user may write (not sticky), a sticky one
// and one the other user's group may write, under umask 000, 002 and 022.
TEST(PlantedNames, AWorkFolderRenamedAwayAsYtdlpStartsIsNeverWrittenThrough) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  TempDir media;
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-f", "lavfi", "-i",
                      "sine=duration=1", "-shortest", "-c:v", "libx264", "-c:a", "aac", (media / "v.mp4").string()}));
  test_support::StaticHttpServer server;
  server.serve_file("/v.mp4", media / "v.mp4", "video/mp4");
  server.start();
  TempDir home;
  const fs::path victim = home / "precious.txt";
  const struct {
    const char* what;
    mode_t mode;
    bool group;
  } folders[] = {{"writable by all, not sticky", 0777, false}, {"sticky", 01777, false}, {"group-writable", 0775, true}};
  int n = 0;
  for (const auto& folder : folders) {
    for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}}) {
      SCOPED_TRACE(fmt::format("{} folder, umask {:03o}", folder.what, mask));
      write_file(victim, "the user's own words");
      ::chmod(victim.c_str(), 0600);
      const fs::path place = shared / ("r" + std::to_string(++n));
      fs::create_directories(place);
      if (folder.group) {
        ASSERT_EQ(::chown(place.c_str(), ::geteuid(), test_support::kOtherUid), 0);
      }
      ::chmod(place.c_str(), folder.mode);
      TempDir app;
      YtdlpContext ctx = test_context(app / "data");
      ctx.downloads_dir = [&]() -> runtime::Result<fs::path> { return place; };
      ctx.cache_root = [&]() -> runtime::Result<fs::path> { return app / "cache"; };
      write_script(app / "data" / "libs" / "deno", "echo deno 1\n");
      write_script(app / "data" / "libs" / "yt-dlp",
                   test_support::rename_work_folders_away(place, victim,
                                                          {"'media/yt.mp4'", "'media/yt.mp4.part'", "'media/yt.mp4.ytdl'",
                                                           "'written.txt'", "'duration.txt'"}) +
                       "exec /usr/bin/yt-dlp \"$@\"\n");
      test_support::ScopedUmask umask(mask);
      DownloadOptions options;
      options.url = server.url("/v.mp4");
      options.output_path = "yt.mp4";
      auto made = ytdlp_download_video(ctx, options);
      EXPECT_TRUE(read_file(victim) == "the user's own words") << "the user's file was written";
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(fs::path(*made), place / "yt.mp4");
      struct stat st {};
      ASSERT_EQ(::lstat(made->c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
      EXPECT_TRUE(read_file(*made) == read_file(media / "v.mp4"));
      // The other user did rename the folder away, where the folder lets them.
      bool renamed = false;
      for (const auto& entry : fs::directory_iterator(place)) renamed = renamed || entry.path().extension() == ".gone";
      EXPECT_EQ(renamed, folder.mode != 01777);
    }
  }
}

// The other user watches a temporary folder they may write (not sticky, or
// their group's) with inotify and renames every private folder of a
// yt-dlp run away the moment it appears: the copy of the user's cookies,
// the file holding a link with a secret, the proxy's configuration. A
// folder of theirs takes the name, with links to a file (theirs, or a
// private one of the user's) at the names the program writes there. The
// stand-in yt-dlp waits until they tried every folder of its run, reads
// what it is given and writes its cookie jar back, as yt-dlp does. It
// reads only the user's cookies, link and proxy, no file of theirs or the
// user's is written, and once the command ends no copy of the cookies is
// left, not even in the folders renamed away.
TEST(PlantedNames, RunFilesRenamedAwayInTheTemporaryFolderReachYtdlpOnlyAsTheUsers) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string cookies = "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tTRUE\t0\tSID\tthe-users-session\n";
  const std::string link = "https://www.example.com/watch?v=1&token=SECRET9";
  const std::string proxy = "http://alice:pw@127.0.0.1:9";
  test_support::ScopedEnv proxies("VELMORA_YT_DLP_PROXIES", proxy);
  for (const auto& shared_case : test_support::kSharedCases) {
    for (bool bait_is_theirs : {true, false}) {
      SCOPED_TRACE(shared_case.name() + (bait_is_theirs ? ", links to a file of theirs" : ", links to the user's file"));
      test_support::SharedFolder shared(shared_case.kind);
      const fs::path tmp = shared.path();
      TempDir home;
      const fs::path victim = home / "precious.txt";
      write_file(victim, "the user's own words");
      ::chmod(victim.c_str(), 0600);
      // The other user's own folder, outside the temporary folder.
      test_support::PassableDir their_home;
      ASSERT_EQ(::chown(their_home.path().c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
      const fs::path theirs = their_home / "bait.txt", log = their_home / "seen.log";
      write_file(theirs, "the other user's words");
      write_file(log, "");
      for (const auto& file : {theirs, log}) ASSERT_EQ(::chown(file.c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
      ::chmod(theirs.c_str(), 0644);
      const fs::path bait = bait_is_theirs ? theirs : victim;
      const fs::path cookie_file = home / "cookies.txt";
      write_file(cookie_file, cookies);
      ::chmod(cookie_file.c_str(), 0600);

      TempDir app;
      const fs::path state = home / "state";
      fs::create_directories(state);
      write_script(app / "data" / "libs" / "yt-dlp",
                   "dir='" + state.string() + "'; log='" + log.string() +
                       "'\n"
                       "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$dir/count\"\n"
                       // Every run folder of the temporary folder tried by the other user.
                       "i=0; while [ $i -lt 2400 ]; do\n"
                       "  made=$(ls -d \"$TMPDIR\"/velmora-cookies-?????? \"$TMPDIR\"/velmora-ytdlp-?????? 2>/dev/null | wc -l)\n"
                       "  [ $(wc -l < \"$log\") -ge $made ] && break; sleep 0.05; i=$((i+1)); done\n"
                       "prev=''\n"
                       "for a in \"$@\"; do case \"$prev\" in\n"
                       "  --cookies) cat \"$a\" > \"$dir/cookies.$n\"; printf '.example.com\\tTRUE\\t/\\tTRUE\\t0\\tnew\\tfrom-site\\n' >> \"$a\";;\n"
                       "  --config-locations) cat \"$a\" > \"$dir/config.$n\";;\n"
                       "  --batch-file) cat \"$a\" > \"$dir/batch.$n\";;\n"
                       "esac; prev=\"$a\"; done\n"
                       "[ $n -eq 1 ] && { echo 'ERROR: [generic] Unable to download webpage: Connection reset' >&2; exit 1; }\n"
                       "echo '{\"title\": \"T\", \"duration\": 1}'\n");
      test_support::FolderSnatcher snatcher(tmp, their_home.path(), log, {"velmora-cookies-", "velmora-ytdlp-"},
                                            {"cookies.txt", "link.txt", "proxy.conf"}, bait);
      ASSERT_TRUE(snatcher.watching());
      auto info = [&] {
        test_support::ScopedEnv temporary("TMPDIR", tmp.string());
        test_support::ScopedUmask umask(shared_case.umask);
        return ytdlp_get_video_info(test_context(app / "data"), link, cookie_file.string());
      }();
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->title, "T");

      const auto recorded = [&](const std::string& what) { return read_file(state / what); };
      for (const char* run : {"1", "2"}) {
        SCOPED_TRACE(std::string("attempt ") + run);
        EXPECT_EQ(recorded(std::string("cookies.") + run), cookies);
        EXPECT_EQ(recorded(std::string("batch.") + run), link + "\n");
      }
      EXPECT_EQ(recorded("config.2"), "--proxy '" + proxy + "'\n");
      EXPECT_EQ(read_file(victim), "the user's own words");
      EXPECT_EQ(read_file(theirs), "the other user's words");
      EXPECT_EQ(read_file(cookie_file), cookies);
      // They did rename the folders away where the folder lets them: five at
      // least (two cookie copies, two link files, one proxy file; a folder
      // taken before the program opened it is one more, left empty).
      const std::string seen = read_file(log);
      const bool may_rename = shared_case.kind.mode != 01777;
      EXPECT_EQ(seen.find(" kept") == std::string::npos, may_rename) << seen;
      EXPECT_EQ(seen.find(" renamed") != std::string::npos, may_rename) << seen;
      // What is left: their folders, and ours renamed away, emptied.
      std::size_t gone = 0;
      for (const auto& entry : fs::directory_iterator(tmp)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        if (name.ends_with(".gone")) {
          ++gone;
          EXPECT_EQ(test_support::owner_of(entry.path()), static_cast<long>(::geteuid()));
          EXPECT_TRUE(fs::is_empty(entry.path())) << "the renamed-away folder still holds a file of the run";
        } else {
          EXPECT_EQ(test_support::owner_of(entry.path()), static_cast<long>(test_support::kOtherUid));
        }
      }
      if (may_rename) EXPECT_GE(gone, 5u);
      else EXPECT_EQ(gone, 0u);
    }
  }
}
