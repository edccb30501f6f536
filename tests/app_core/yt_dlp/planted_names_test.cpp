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
