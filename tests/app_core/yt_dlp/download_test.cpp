// Media downloads: Debian's yt-dlp fetching files served on 127.0.0.1 (video,
// sound converted to MP3, batches, information), and a stand-in yt-dlp for
// what a site does: sign-in errors, hangs after a finished file, cancels.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <functional>
#include <ctime>
#include <future>
#include <memory>
#include <map>
#include <set>

#include "app_core/yt_dlp/download.h"
#include "app_core/yt_dlp/playback.h"
#include "app_core/yt_dlp/playlist.h"
#include "app_core/yt_dlp/process_kill.h"
#include "fixture.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/lock_holder.h"
#include <fmt/ranges.h>

#include "support/shared_folder.h"
#include "support/small_tmpfs.h"
#include "support/static_http_server.h"
#include "support/video_page.h"
#include "app_core/ffprobe_ops/probes.h"

using namespace app_core::yt_dlp;
using namespace ytdlp_test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

bool ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_captured(argv, platform::SpawnOptions{}, std::chrono::seconds(60));
  return run && run->status.success();
}

// Media made once for the whole suite.
struct Media {
  fs::path video;  // 1 s video with sound
  fs::path sound;  // 30 s of sound (its MP3 is above the 100000-byte mark)
  fs::path big;    // a playback copy above 1,000,000 bytes
};

class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_dir_ = new TempDir;
    media_.video = *media_dir_ / "v.mp4";
    media_.sound = *media_dir_ / "a.m4a";
    media_.big = *media_dir_ / "big.mp4";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-f", "lavfi", "-i",
                        "sine=duration=1", "-shortest", "-c:v", "libx264", "-c:a", "aac", media_.video.string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=30", "-c:a", "aac", media_.sound.string()}));
    // Noise does not compress: well above the 1,000,000-byte mark.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=320x240:d=4,noise=alls=100:allf=t", "-f", "lavfi",
                        "-i", "sine=duration=4", "-shortest", "-c:v", "mpeg4", "-q:v", "2", "-c:a", "aac",
                        media_.big.string()}));
  }
  static void TearDownTestSuite() { delete media_dir_; }

  void SetUp() override {
    ::unsetenv("VELMORA_YT_DLP_PROXIES");
    ctx_ = test_context(dir_ / "data");
    ctx_.emit = log_.sink();
    ctx_.cache_root = [this]() -> runtime::Result<fs::path> { return dir_ / "cache"; };
    ctx_.downloads_dir = [this]() -> runtime::Result<fs::path> { return dir_ / "downloads"; };
    // Deno is present so that no installation is attempted.
    write_script(dir_ / "data" / "libs" / "deno", "echo deno 1\n");
  }
  void TearDown() override { EXPECT_TRUE(eventually([] { return child_pids().empty(); })); }

  void serve_media(test_support::StaticHttpServer& server) {
    server.serve_file("/v.mp4", media_.video, "video/mp4");
    server.serve_file("/a.m4a", media_.sound, "audio/mp4");
    server.serve("/missing.mp4", "gone", "text/plain", 404);
    server.start();
  }
  std::vector<Json> events(const std::string& name) {
    std::lock_guard lock(log_.mutex);
    std::vector<Json> out;
    for (auto& [e, p] : log_.events)
      if (e == name) out.push_back(p);
    return out;
  }

  TempDir dir_;
  EventLog log_;
  YtdlpContext ctx_;
  static TempDir* media_dir_;
  static Media media_;
};
TempDir* Downloads::media_dir_ = nullptr;
Media Downloads::media_;

// A stand-in that writes `bytes` to the MP3 the audio download expects
// ("-o <stem>.%(ext)s" becomes "<stem>.mp3"), then runs `then`: real sound
// at 32 kb/s, as long as fills the size (a few bytes of zeros make it up).
std::string writes_mp3(std::size_t bytes, const std::string& then) {
  return "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
         "mp3=\"${out%.%(ext)s}.mp3\"\n"
         "ffmpeg -v error -nostdin -f lavfi -i sine=duration=" + std::to_string(bytes / 4000) +
         " -b:a 32k -f mp3 -y \"$mp3\"\n"
         "truncate -s " + std::to_string(bytes) + " \"$mp3\"\n" + then;
}

}  // namespace

TEST_F(Downloads, VideosAndSoundLandWhereYtdlpReallyWroteThem) {
  test_support::StaticHttpServer server;
  serve_media(server);
  install_real_ytdlp(dir_ / "data");

  DownloadOptions video;
  video.url = server.url("/v.mp4");
  video.output_path = "100% real/clip.mp4";  // a "%" in a folder name stays a "%"
  auto path = ytdlp_download_video(ctx_, video);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), dir_ / "downloads" / "100% real" / "clip.mp4");
  EXPECT_GT(fs::file_size(*path), 0u);

  DownloadOptions sound;
  sound.url = server.url("/a.m4a");
  sound.output_path = "sound.mp4";
  sound.audio_only = true;
  auto mp3 = ytdlp_download_video(ctx_, sound);
  ASSERT_TRUE(mp3) << mp3.error();
  // The file yt-dlp wrote ("sound.mp4.mp3"), not the name asked for.
  EXPECT_EQ(fs::path(*mp3).extension(), ".mp3");
  EXPECT_EQ(fs::path(*mp3).parent_path(), dir_ / "downloads");
  EXPECT_GT(fs::file_size(*mp3), 0u);

  DownloadOptions escape;
  escape.url = server.url("/v.mp4");
  escape.output_path = "../../outside.mp4";
  auto refused = ytdlp_download_video(ctx_, escape);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("leaves the download folder"), std::string::npos);

  DownloadOptions missing;
  missing.url = server.url("/missing.mp4");
  auto failed = ytdlp_download_video(ctx_, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Download failed: ", 0), 0u) << failed.error();

  auto chosen = ytdlp_download_with_cookies(ctx_, server.url("/v.mp4"), (dir_ / "mine" / "x.mp4").string(),
                                            std::nullopt, std::nullopt);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(fs::path(*chosen), dir_ / "mine" / "x.mp4");

  auto info = ytdlp_get_video_info(ctx_, server.url("/v.mp4"), std::nullopt);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, "v");
}

// yt-dlp keeps no validator with its partial file and would continue it
// with a bare range: a part an earlier run left of another version of the
// file is never continued, and the file is the server's whole.
TEST_F(Downloads, APartialFileLeftByAnEarlierRunIsNotContinued) {
  test_support::StaticHttpServer server;
  serve_media(server);
  install_real_ytdlp(dir_ / "data");
  const std::string whole = read_file(media_.video);
  write_file(dir_ / "downloads" / "clip.mp4.part", std::string(whole.size() / 2, 'x'));
  DownloadOptions video;
  video.url = server.url("/v.mp4");
  video.output_path = "clip.mp4";
  auto path = ytdlp_download_video(ctx_, video);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), dir_ / "downloads" / "clip.mp4");
  EXPECT_TRUE(read_file(*path) == whole);
  // yt-dlp wrote in a folder of the run's own: a file at the name beside
  // the target (perhaps another user's) was neither written nor removed.
  EXPECT_EQ(read_file(dir_ / "downloads" / "clip.mp4.part"), std::string(whole.size() / 2, 'x'));

  // Another program downloading to the same file holds the folder of that
  // file's download: refused at once, nothing asked of the site.
  const int asked = server.hits("/v.mp4");
  fs::remove(*path);
  {
    const fs::path busy = dir_ / "downloads" / ".clip.mp4.velmora-part";
    ASSERT_EQ(::mkdir(busy.c_str(), 0700), 0);
    test_support::LockHolder holder(busy);
    ASSERT_TRUE(holder.locked());
    auto refused = ytdlp_download_video(ctx_, video);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Download failed: a download to " + (dir_ / "downloads" / "clip.mp4").string() + " is already in progress");
  }
  EXPECT_EQ(server.hits("/v.mp4"), asked);
  EXPECT_FALSE(fs::exists(dir_ / "downloads" / "clip.mp4"));
}

// Debian's yt-dlp onto a download folder that fills: a download it cannot
// write fails with the cause and leaves no partial file behind; an MP3 that
// its FFmpeg conversion cut (FFmpeg ends well, so does yt-dlp, and the
// header says the whole length) is a failure too, and the cut file goes.
TEST_F(Downloads, ADownloadOntoAFullDiskFailsAndLeavesNothing) {
  // A minute of sound in 255 kB: its MP3 does not fit beside it.
  const fs::path minute = dir_ / "minute.m4a";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=60", "-c:a", "aac", "-b:a", "32k", minute.string()}));
  test_support::StaticHttpServer server;
  server.serve_file("/big.mp4", media_.big, "video/mp4");
  server.serve_file("/minute.m4a", minute, "audio/mp4");
  server.start();
  install_real_ytdlp(dir_ / "data");
  test_support::SmallTmpfs disk(dir_ / "downloads", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const struct {
    std::string name;
    std::string path;
    bool audio_only;
    std::string error;
  } cases[] = {
      {"video", "/big.mp4", false, "No space left on device"},
      {"sound converted to MP3", "/minute.m4a", true, "Download failed: the written file ends at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk.leave_free(400 << 10);
    DownloadOptions options;
    options.url = server.url(c.path);
    options.output_path = "out.mp4";
    options.audio_only = c.audio_only;
    auto path = ytdlp_download_video(ctx_, options);
    ASSERT_FALSE(path) << *path;
    EXPECT_NE(path.error().find(c.error), std::string::npos) << path.error();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(disk.path()))
      if (e.path().filename() != ".filler") left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
  }

  // The sound for a transcription: the same cut MP3 is no sound to transcribe.
  const fs::path sounds = dir_ / "cache" / "audio_transcription";
  fs::create_directories(sounds);
  test_support::SmallTmpfs sound_disk(sounds, 4 << 20);
  ASSERT_TRUE(sound_disk.mounted()) << sound_disk.refusal();
  sound_disk.leave_free(400 << 10);
  auto sound = ytdlp_download_audio(ctx_, server.url("/minute.m4a"), std::nullopt);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_FALSE(sound->success);
  EXPECT_NE(sound->error.value_or("").find("the written file ends at "), std::string::npos)
      << sound->error.value_or("");
  for (const auto& e : fs::directory_iterator(sounds)) EXPECT_EQ(e.path().filename(), ".filler");
}

namespace {

// The two roads that fetch a link's sound as MP3: the sound for a
// transcription (into the cache) and a video download as sound only (into
// the download folder, as "<name>.mp3").
struct SoundRoad {
  const char* what;
  const char* folder;  // under the test's folder
  // The file's path on success, else the error.
  std::function<std::pair<bool, std::string>(const YtdlpContext&, const std::string&)> run;
};

const SoundRoad kSoundRoads[] = {
    {"sound for transcription", "cache/audio_transcription",
     [](const YtdlpContext& ctx, const std::string& url) {
       auto r = ytdlp_download_audio(ctx, url, std::nullopt);
       if (!r) return std::pair{false, r.error()};
       return r->success ? std::pair{true, r->file_path.value_or("")} : std::pair{false, r->error.value_or("")};
     }},
    {"video as sound", "downloads",
     [](const YtdlpContext& ctx, const std::string& url) {
       DownloadOptions o;
       o.url = url;
       o.output_path = "clip.m4a";
       o.audio_only = true;
       auto r = ytdlp_download_video(ctx, o);
       return r ? std::pair{true, *r} : std::pair{false, r.error()};
     }},
};

std::uint64_t pages(std::uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

std::vector<std::string> left_on(const test_support::SmallTmpfs& disk) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(disk.path()))
    if (e.path().filename() != ".filler" && e.path().filename() != "filler")
      out.push_back(e.path().lexically_relative(disk.path()).string());
  return out;
}

// Another process fills `disk` so that `bytes` stay free (0: none filled).
void leave_room(const test_support::SmallTmpfs& disk, std::size_t bytes) {
  std::error_code ec;
  fs::remove(disk.path() / "filler", ec);
  if (bytes > 0) {
    ASSERT_TRUE(disk.fill_from_another_process(bytes));
  }
}

}  // namespace

// Ten minutes of sound, converted to MP3 on a disk with 1 % and 1.5 % too
// little room: yt-dlp's FFmpeg cuts the MP3 some seconds before its end
// (yt-dlp may still end well), or yt-dlp fails ("conversion failed") with
// the cut file beside it. Against the 600 s the site gave before the
// download either is a failure, and nothing of the run stays; with room
// again the whole sound is fetched.
TEST_F(Downloads, SoundCutByAFullDiskFailsAgainstTheLengthTheSiteGave) {
  const fs::path source = dir_ / "long.m4a";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=600", "-c:a", "aac", "-b:a", "32k",
                      source.string()}));
  test_support::StaticHttpServer server;
  test_support::serve_video_page(server, "/long.html", "/long.m4a", source, "audio/mp4", 600);
  server.start();
  install_real_ytdlp(dir_ / "data");
  for (const auto& road : kSoundRoads) {
    SCOPED_TRACE(road.what);
    test_support::SmallTmpfs disk(dir_ / road.folder, 48 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    // With room: what the road writes, and its length.
    auto whole = road.run(ctx_, server.url("/long.html"));
    ASSERT_TRUE(whole.first) << whole.second;
    const std::uint64_t mp3 = fs::file_size(whole.second);
    EXPECT_NEAR(app_core::ffprobe_ops::probe_media_duration(ctx_.tools, whole.second).value_or(0), 600, 1);
    fs::remove(whole.second);
    for (double short_by : {0.01, 0.015}) {
      SCOPED_TRACE(short_by);
      // The source and the record beside the MP3, and the MP3 less its share.
      leave_room(disk, pages(fs::file_size(source)) + 4096 + static_cast<std::uint64_t>(mp3 * (1 - short_by)));
      auto cut = road.run(ctx_, server.url("/long.html"));
      EXPECT_FALSE(cut.first) << cut.second;
      // The cut file against the site's length, or yt-dlp's own failure.
      EXPECT_TRUE(cut.second.find("not the 600.00 s yt-dlp reported") != std::string::npos ||
                  cut.second.find("conversion failed") != std::string::npos)
          << cut.second;
      EXPECT_EQ(left_on(disk), std::vector<std::string>{}) << fmt::format("{}", fmt::join(left_on(disk), ", "));
    }
    // Room again: fetched anew, whole.
    leave_room(disk, 0);
    const int asked = server.hits("/long.m4a");
    auto again = road.run(ctx_, server.url("/long.html"));
    ASSERT_TRUE(again.first) << again.second;
    EXPECT_GT(server.hits("/long.m4a"), asked);
    EXPECT_NEAR(app_core::ffprobe_ops::probe_media_duration(ctx_.tools, again.second).value_or(0), 600, 1);
  }
}

// What an earlier run left under the final name (an MP3 cut short, an
// empty one) is never the answer, nor in the way: the sound is fetched
// again and takes the name.
TEST_F(Downloads, ALeftoverUnderTheSoundsNameIsFetchedAgain) {
  const fs::path cut = dir_ / "cut.mp3";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=60", "-c:a", "libmp3lame", "-b:a", "64k", cut.string()}));
  fs::resize_file(cut, fs::file_size(cut) / 2);
  test_support::StaticHttpServer server;
  test_support::serve_video_page(server, "/clip.html", "/clip.m4a", media_.sound, "audio/mp4", 30);
  server.start();
  install_real_ytdlp(dir_ / "data");
  const std::string site = "https://www.bilibili.com/video/BVleftover01";
  const struct {
    const char* what;
    std::string leftover;  // its bytes
  } leftovers[] = {{"cut", read_file(cut)}, {"empty", ""}};
  for (const auto& road : kSoundRoads) {
    for (const auto& left : leftovers) {
      SCOPED_TRACE(std::string(road.what) + ", " + left.what);
      // The sound for a transcription is named by the link's video id; the
      // stand-in yt-dlp fetches the page's sound for it.
      const bool cached = std::string(road.folder).starts_with("cache");
      const fs::path name = cached ? dir_ / road.folder / "BVleftover01.mp3" : dir_ / road.folder / "clip.mp3";
      write_file(name, left.leftover);
      StandIn s(dir_ / "data", dir_ / "state" / left.what,
                "for a in \"$@\"; do shift; [ \"$a\" = '" + site + "' ] && a='" + server.url("/clip.html") +
                    "'; set -- \"$@\" \"$a\"; done\nexec /usr/bin/yt-dlp \"$@\"");
      const int asked = server.hits("/clip.m4a");
      auto r = road.run(ctx_, cached ? site : server.url("/clip.html"));
      ASSERT_TRUE(r.first) << r.second;
      EXPECT_EQ(fs::path(r.second), name);
      EXPECT_GT(server.hits("/clip.m4a"), asked);
      EXPECT_NEAR(app_core::ffprobe_ops::probe_media_duration(ctx_.tools, name.string()).value_or(0), 30, 1);
      fs::remove(name);
    }
  }
}

TEST_F(Downloads, ASuccessWithoutAFileIsAFailure) {
  StandIn s(dir_ / "data", dir_ / "state", "exit 0");
  DownloadOptions options;
  options.url = "https://example.com/v";
  auto path = ytdlp_download_video(ctx_, options);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("no file was written"), std::string::npos) << path.error();
  auto args = s.args(1);
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-playlist"), args.end());
  EXPECT_EQ(args[args.size() - 2], "--");
}

// What a killed run left in its folder (a whole video and yt-dlp's record
// naming it) is never the next run's result: a yt-dlp that then ends well
// without writing anything is a failure, and the folder goes.
TEST_F(Downloads, WhatAKilledRunLeftIsNeverTheNextRunsResult) {
  const fs::path left = dir_ / "downloads" / ".clip.mp4.velmora-part";
  fs::create_directories(left / "media");
  ::chmod(left.c_str(), 0700);
  fs::copy_file(media_.video, left / "media" / "clip.mp4");
  write_file(left / "written.txt", (left / "media" / "clip.mp4").string() + "\n");
  write_file(left / "duration.txt", "1.0\n");
  StandIn s(dir_ / "data", dir_ / "state", "exit 0");
  DownloadOptions options;
  options.url = "https://example.com/clip";
  options.output_path = "clip.mp4";
  auto path = ytdlp_download_video(ctx_, options);
  ASSERT_FALSE(path) << *path;
  EXPECT_NE(path.error().find("no file was written"), std::string::npos) << path.error();
  EXPECT_EQ(s.runs(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "downloads" / "clip.mp4"));
  EXPECT_FALSE(fs::exists(left));
}

// What killed runs left beside other targets of the folder (whose names
// are never asked again) goes with the next download there; what a live
// run holds stays.
TEST_F(Downloads, TheNextDownloadIntoAFolderRemovesWhatKilledRunsLeftThere) {
  const fs::path folder = dir_ / "downloads";
  const fs::path gone = folder / ".video-1798579914.mp4.velmora-part";
  const fs::path work = folder / ".talk.mp4.velmora-Ab12Cd";
  const fs::path held = folder / ".video-1798579915.mp4.velmora-part";
  for (const auto& p : {gone, work, held}) {
    fs::create_directories(p / "media");
    ::chmod(p.c_str(), 0700);
    write_file(p / "media" / "v.mp4.part", "part");
  }
  test_support::LockHolder live(held);
  ASSERT_TRUE(live.locked());
  StandIn s(dir_ / "data", dir_ / "state",
            "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
            "cp '" + media_.video.string() + "' \"$out\"");
  DownloadOptions options;
  options.url = "https://example.com/next";
  options.output_path = "next.mp4";
  auto path = ytdlp_download_video(ctx_, options);
  ASSERT_TRUE(path) << path.error();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(held / "media" / "v.mp4.part"));
}

TEST_F(Downloads, ACookieFileThatAppearsBetweenAttemptsIsUsedFromTheNextOne) {
  // The first attempt writes the cookie file the caller named and fails
  // for a network reason; the second finds it and writes the video.
  const fs::path jar = dir_ / "later cookies.txt";
  for (int with_options = 0; with_options < 2; ++with_options) {
    SCOPED_TRACE(with_options ? "ytdlp_download_video" : "ytdlp_download_with_cookies");
    fs::remove(jar);
    StandIn s(dir_ / "data", dir_ / ("state" + std::to_string(with_options)),
              "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
              "if [ \"$n\" = 1 ]; then printf '# Netscape HTTP Cookie File\\n' > '" + jar.string() +
                  "'; echo 'ERROR: Unable to download webpage: timed out' >&2; exit 1; fi\n"
                  "cp '" + media_.video.string() + "' \"$out\"");  // a file that reads back
    runtime::Result<std::string> got;
    if (with_options) {
      DownloadOptions options;
      options.url = "https://example.com/later";
      options.output_path = "later.mp4";
      options.cookies_file = jar.string();
      got = ytdlp_download_video(ctx_, options);
    } else {
      got = ytdlp_download_with_cookies(ctx_, "https://example.com/later", (dir_ / "later.mp4").string(),
                                        jar.string(), std::nullopt);
    }
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(s.runs(), 2);
    const auto first = s.args(1), second = s.args(2);
    EXPECT_EQ(std::find(first.begin(), first.end(), "--cookies"), first.end());
    EXPECT_NE(std::find(second.begin(), second.end(), "--cookies"), second.end());
    // "--progress" of the download with cookies stands right after "--no-warnings".
    auto quiet = std::find(first.begin(), first.end(), "--no-warnings");
    ASSERT_NE(quiet, first.end());
    EXPECT_EQ(quiet + 1 != first.end() && *(quiet + 1) == "--progress", !with_options);
  }
}

// Video information looks for the cookie file at each attempt too.
TEST_F(Downloads, VideoInformationLooksForTheCookieFileAtEachAttempt) {
  const fs::path jar = dir_ / "later cookies.txt";
  StandIn s(dir_ / "data", dir_ / "state",
            "if [ \"$n\" = 1 ]; then printf '# Netscape HTTP Cookie File\\n' > '" + jar.string() +
                "'; echo 'ERROR: Unable to download webpage: timed out' >&2; exit 1; fi\n"
                "echo '{\"title\": \"Later\", \"duration\": 3}'");
  auto info = ytdlp_get_video_info(ctx_, "https://example.com/later", jar.string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, "Later");
  ASSERT_EQ(s.runs(), 2);
  const auto first = s.args(1), second = s.args(2);
  EXPECT_EQ(std::find(first.begin(), first.end(), "--cookies"), first.end());
  EXPECT_NE(std::find(second.begin(), second.end(), "--cookies"), second.end());
}

// Downloads with the default name started in the same second, of the video
// and of its sound, in one process (each waits until all have started) and
// beside a download of another process that holds the name: each gets a
// name of its own, and none replaces another's file.
TEST_F(Downloads, DefaultNamesStartedInOneSecondNeverCollide) {
  const fs::path started = dir_ / "started";
  fs::create_directories(started);
  constexpr int kDownloads = 4;
  StandIn s(dir_ / "data", dir_ / "state",
            "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
            "touch '" + started.string() + "/'$$\n"
            "i=0; while [ $(ls '" + started.string() + "' | wc -l) -lt " + std::to_string(kDownloads) +
                " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
            "case \"$*\" in *--audio-format*) ffmpeg -v error -nostdin -i '" + media_.video.string() +
                "' -vn -f mp3 -y \"${out%.mp4}.mp3\" ;; *) cp '" + media_.video.string() + "' \"$out\" ;; esac");
  // A download of another process holding the name of this second and the next.
  const auto now = static_cast<long>(std::time(nullptr));
  std::vector<std::unique_ptr<test_support::LockHolder>> others;
  fs::create_directories(dir_ / "downloads");
  for (long t : {now, now + 1}) {
    const fs::path held = dir_ / "downloads" / fmt::format(".video-{}.mp4.velmora-part", t);
    fs::create_directories(held);
    ::chmod(held.c_str(), 0700);
    others.push_back(std::make_unique<test_support::LockHolder>(held));
  }
  std::vector<std::future<runtime::Result<std::string>>> runs;
  for (int i = 0; i < kDownloads; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      DownloadOptions options;
      options.url = "https://example.com/v" + std::to_string(i);
      options.audio_only = i % 2 == 1;
      return ytdlp_download_video(ctx_, options);
    }));
  }
  std::set<std::string> files;
  for (auto& r : runs) {
    auto path = r.get();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path).parent_path(), dir_ / "downloads");
    EXPECT_TRUE(fs::path(*path).filename().string().starts_with("video-")) << *path;
    files.insert(fs::path(*path).stem().string());
    EXPECT_TRUE(fs::exists(*path)) << *path;
  }
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kDownloads));
  for (long t : {now, now + 1}) EXPECT_FALSE(files.contains(fmt::format("video-{}", t)));
}

TEST_F(Downloads, BatchesClampConcurrencyAndReportFailedLinks) {
  test_support::StaticHttpServer server;
  serve_media(server);
  install_real_ytdlp(dir_ / "data");
  const std::vector<std::string> urls = {server.url("/v.mp4"), server.url("/missing.mp4"), "-o/tmp/x",
                                         server.url("/v.mp4")};
  auto paths = ytdlp_batch_download(ctx_, urls, (dir_ / "batch" / "deep").string(), std::nullopt, 0);
  ASSERT_TRUE(paths) << paths.error();
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ(fs::path((*paths)[0]).filename().string().rfind("video-0-", 0), 0u);
  EXPECT_EQ(fs::path((*paths)[1]).filename().string().rfind("video-3-", 0), 0u);
  for (const auto& p : *paths) EXPECT_GT(fs::file_size(p), 0u);

  // Concurrency 0 became 1: links ran one after another.
  auto progress = events(kBatchProgressEvent);
  ASSERT_EQ(progress.size(), 8u);
  for (std::size_t i = 0; i < progress.size(); i += 2) {
    EXPECT_EQ(progress[i]["status"], "downloading");
    EXPECT_EQ(progress[i + 1]["index"], progress[i]["index"]);
  }
  int failed = 0;
  for (auto& e : progress)
    if (e["status"] == "failed") ++failed;
  EXPECT_EQ(failed, 2);

  auto none = ytdlp_batch_download(ctx_, {server.url("/missing.mp4")}, (dir_ / "batch").string(), std::nullopt, 99);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("All 1 downloads failed:", 0), 0u) << none.error();
  auto empty = ytdlp_batch_download(ctx_, {}, (dir_ / "batch").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// yt-dlp writes its cookie jar back when it ends. Links of a batch run at
// once, so each gets a cookie copy of its own: no run reads a jar another
// run is rewriting, and the user's file is only ever read.
TEST_F(Downloads, BatchLinksEachGetTheirOwnCookieCopy) {
  const fs::path mine = dir_ / "my cookies.txt";
  write_file(mine, "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t0\tsid\tmine\n");
  // Each run waits a little longer than the one before, checks that its jar
  // holds the user's cookies, rewrites the jar as yt-dlp does, and writes
  // its file.
  StandIn s(dir_ / "data", dir_ / "state",
            "out=''; jar=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; "
            "[ \"$prev\" = --cookies ] && jar=\"$a\"; prev=\"$a\"; done\n"
            "case \"$prev\" in *a) sleep 0.1;; *b) sleep 0.4;; *) sleep 0.7;; esac\n"
            "echo \"$jar\" > \"$dir/jar.$$\"\n"
            "grep -q 'sid\tmine' \"$jar\" || { echo 'ERROR: cookies file is not a Netscape cookie file' >&2; exit 1; }\n"
            "printf '# Netscape HTTP Cookie File\\nrewritten\\n' > \"$jar\"\n"
            "cp '" + media_.video.string() + "' \"$out\"\n");  // a file that reads back
  const std::vector<std::string> urls = {"https://example.com/a", "https://example.com/b", "https://example.com/c"};
  auto paths = ytdlp_batch_download(ctx_, urls, (dir_ / "batch").string(), mine.string(), 3);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->size(), 3u);
  std::set<std::string> jars;
  for (const auto& e : fs::directory_iterator(dir_ / "state"))
    if (e.path().filename().string().rfind("jar.", 0) == 0) jars.insert(read_file(e.path()));
  EXPECT_EQ(jars.size(), 3u);
  for (const auto& jar : jars) EXPECT_FALSE(fs::exists(jar.substr(0, jar.size() - 1))) << jar;
  EXPECT_EQ(read_file(mine), "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t0\tsid\tmine\n");
}

TEST_F(Downloads, SoundForTranscriptionIsDownloadedOnceAndThenReused) {
  test_support::StaticHttpServer server;
  serve_media(server);
  install_real_ytdlp(dir_ / "data");
  const std::string url = server.url("/a.m4a");
  auto first = ytdlp_download_audio(ctx_, url, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->success) << first->error.value_or("");
  ASSERT_TRUE(first->file_path);
  EXPECT_EQ(fs::path(*first->file_path).extension(), ".mp3");
  EXPECT_EQ(fs::path(*first->file_path).parent_path(), dir_ / "cache" / "audio_transcription");
  EXPECT_GT(first->duration.value_or(0), 25.0);
  EXPECT_EQ(server.hits("/a.m4a"), 2);  // yt-dlp's look and its download

  // Progress came from yt-dlp's standard output.
  int downloading = 0;
  for (auto& e : events(kAudioProgressEvent))
    if (e["status"] == "downloading") ++downloading;
  EXPECT_GT(downloading, 0);

  // A link without a video id gets a fresh name each time, so the second
  // call here downloads again; a link with an id is reused.
  StandIn s(dir_ / "data", dir_ / "state", writes_mp3(200000, "exit 0"));
  const std::string youtube = "https://www.youtube.com/watch?v=abcdefghijk";
  auto fetched = ytdlp_download_audio(ctx_, youtube, std::nullopt);
  ASSERT_TRUE(fetched && fetched->success);
  EXPECT_EQ(fs::path(*fetched->file_path).filename(), "abcdefghijk.mp3");
  auto reused = ytdlp_download_audio(ctx_, youtube, false);
  ASSERT_TRUE(reused && reused->success);
  EXPECT_EQ(s.runs(), 1);
  EXPECT_EQ(events(kAudioProgressEvent).back()["fromCache"], true);
  auto forced = ytdlp_download_audio(ctx_, youtube, true);
  ASSERT_TRUE(forced && forced->success);
  EXPECT_EQ(s.runs(), 2);
}

// A cache root the user chose in a shared folder, where another user made
// "audio_transcription" first and put an MP3 of theirs under the name the
// link's sound gets: theirs is never answered (nor transcribed after), the
// user's own sound is fetched into a private folder beside it and reused
// from there.
TEST_F(Downloads, AnotherUsersSoundInASharedCacheIsNeverReused) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path theirs_mp3 = dir_ / "theirs.mp3";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=30", "-b:a", "32k", "-f", "mp3", theirs_mp3.string()}));
  const std::string youtube = "https://www.youtube.com/watch?v=abcdefghijk";
  for (const auto& c : test_support::kSharedCases) {
    SCOPED_TRACE(c.name());
    test_support::SharedFolder shared(c);
    ctx_.cache_root = [&]() -> runtime::Result<fs::path> { return shared.path(); };
    const fs::path planted = shared / "audio_transcription" / "abcdefghijk.mp3";
    ASSERT_TRUE(shared.other_user_plants(theirs_mp3, planted));
    const std::string before = read_file(planted);

    StandIn s(dir_ / "data", dir_ / "state", writes_mp3(200000, "exit 0"));
    const int runs = s.runs();
    auto fetched = ytdlp_download_audio(ctx_, youtube, std::nullopt);
    ASSERT_TRUE(fetched && fetched->success) << (fetched ? fetched->error.value_or("") : fetched.error());
    EXPECT_EQ(s.runs(), runs + 1) << "their MP3 was taken for the user's";
    EXPECT_EQ(fs::path(*fetched->file_path), shared / "audio_transcription.2" / "abcdefghijk.mp3");
    EXPECT_EQ(test_support::owner_of(*fetched->file_path), static_cast<long>(::geteuid()));
    EXPECT_EQ(read_file(planted), before);
    auto reused = ytdlp_download_audio(ctx_, youtube, false);
    ASSERT_TRUE(reused && reused->success);
    EXPECT_EQ(s.runs(), runs + 1);
    EXPECT_EQ(*reused->file_path, *fetched->file_path);
  }
}

TEST_F(Downloads, AudioFailuresAreReadForSignInAndStatus) {
  struct Case {
    std::string body;
    int runs;
    std::string error;
    bool needs_auth;
  };
  const Case cases[] = {
      // A sign-in line ends the run at once; no retry.
      {"echo 'ERROR: [youtube] x: Sign in to confirm you are not a bot' >&2; sleep 300", 1,
       "ERROR: [youtube] x: Sign in to confirm you are not a bot（建议在设置中重新授权 YouTube 账号）", true},
      {"echo 'ERROR: unable to extract yt initial data' >&2; exit 1", 1,
       "YouTube 授权已失效，请在设置中重新授权（建议在设置中重新授权 YouTube 账号）", true},
      {"echo 'ERROR: HTTP Error 429: Too Many Requests' >&2; exit 1", 1,
       "ERROR: HTTP Error 429: Too Many Requests（建议在设置中重新授权 YouTube 账号）", true},
      // "429" inside another number is no status.
      {"echo 'ERROR: fragment 14290 missing' >&2; exit 1", 1, "ERROR: fragment 14290 missing", false},
      {"echo 'WARNING: odd' >&2; exit 1", 1, "音频下载失败", false},
      {"echo 'ERROR: Unable to download webpage: timed out' >&2; exit 1", 3,
       "ERROR: Unable to download webpage: timed out", false},
      {"exit 0", 1, "音频文件未生成", false},
      // Past the file-size limit: yt-dlp is killed and never says why.
      {"echo 'WARNING: odd' >&2; kill -XFSZ $$", 1, "音频下载失败: ended by signal SIGXFSZ (File too large)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    StandIn s(dir_ / "data", dir_ / ("state" + std::to_string(++n)), c.body);
    auto r = ytdlp_download_audio(ctx_, "https://example.com/clip" + std::to_string(n), std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(s.runs(), c.runs);
    if (c.runs > 0 && c.error != "音频文件未生成") {
      EXPECT_EQ(events(kAudioProgressEvent).back()["needsAuth"], c.needs_auth);
    }
  }
}

TEST_F(Downloads, AudioProgressIsThinnedAndRoundedAndUndecodableLinesAreDropped) {
  // Progress on the error stream: sent from 5 points on, every 100, a fall
  // of five points; whole percents with halves to even. A line that is not
  // UTF-8 is neither classified nor kept, so the error is the generic one.
  StandIn s(dir_ / "data", dir_ / "state",
            "printf '[download]   4.9%% of 1MiB\\n[download]   5.0%%\\n[download]   9.9%%\\n"
            "[download]  44.5%%\\n[download]  50.5%%\\n[download]  45.3%%\\n[download] 100%%\\n"
            "[download] 100%%\\n[download]   0.0%%\\n' >&2\n"
            "printf 'ERROR: \\377 Sign in to confirm\\n' >&2; exit 1");
  const std::size_t before = events(kAudioProgressEvent).size();
  auto r = ytdlp_download_audio(ctx_, "https://example.com/progress", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "音频下载失败");
  EXPECT_EQ(s.runs(), 1);
  std::vector<std::string> messages;
  const auto all = events(kAudioProgressEvent);
  for (std::size_t i = before; i < all.size(); ++i)
    if (all[i]["status"] == "downloading") messages.push_back(all[i]["message"].get<std::string>());
  EXPECT_EQ(messages, (std::vector<std::string>{"下载音频 5%", "下载音频 44%", "下载音频 50%", "下载音频 45%",
                                                "下载音频 100%", "下载音频 100%", "下载音频 0%"}));
}

TEST_F(Downloads, TheWatchdogEndsAYtdlpThatHangsAfterAFinishedFile) {
  ctx_.settings.watchdog_tick = 100ms;
  StandIn s(dir_ / "data", dir_ / "state",
            writes_mp3(300000, "sleep 300 & echo $! > \"$dir/grandchild\"; sleep 300"));
  const auto start = std::chrono::steady_clock::now();
  auto r = ytdlp_download_audio(ctx_, "https://example.com/hangs", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success) << r->error.value_or("");
  EXPECT_EQ(r->file_size, 300000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(s.runs(), 1);
  EXPECT_TRUE(eventually([&] { return !alive(pid_in(dir_ / "state" / "grandchild")); }));

  // A file at or below the mark never counts as finished: the hard limit
  // ends it, and its warning names the limit as it was set.
  ctx_.settings.download_limit = 700ms;
  StandIn small(dir_ / "data", dir_ / "state2", writes_mp3(100000, "echo $$ > \"$dir/pid\"; sleep 300"));
  test_support::LogCapture log;
  auto limited = ytdlp_download_audio(ctx_, "https://example.com/small", std::nullopt);
  ASSERT_TRUE(limited);
  EXPECT_FALSE(limited->success);
  EXPECT_NE(log.text().find("WARN app_core::yt_dlp::download] [yt-dlp Audio] hard timeout (700ms), killing hung pid " +
                            std::to_string(pid_in(dir_ / "state2" / "pid")) + "\n"),
            std::string::npos)
      << log.text();
}

TEST_F(Downloads, CancellingTheSoundDownloadStopsItAndLeavesNoProcess) {
  StandIn s(dir_ / "data", dir_ / "state",
            "sleep 300 & echo $! > \"$dir/grandchild\"; touch \"$dir/started\"; sleep 300");
  const std::string url = "https://example.com/long";
  auto pending = std::async(std::launch::async, [&] { return ytdlp_download_audio(ctx_, url, std::nullopt); });
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "state" / "started"); }));
  EXPECT_EQ(active_download_count(url), 1u);
  const auto cancel_at = std::chrono::steady_clock::now();
  test_support::LogCapture log;
  ytdlp_cancel_download(url);
  // The cancel's lines tell what happens in the order it happens.
  const std::string text = log.text();
  const auto found = text.find("[yt-dlp Cancel] Found process "), kill = text.find("[yt-dlp Kill] Killing pid "),
             killed = text.find("[yt-dlp Cancel] ✅ Process group ");
  ASSERT_NE(killed, std::string::npos) << text;
  EXPECT_LT(found, kill) << text;
  EXPECT_LT(kill, killed) << text;
  EXPECT_NE(text.find("(group_set: true, reason: UserCancel)"), std::string::npos) << text;
  auto r = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_at, 5s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "下载已取消");
  EXPECT_EQ(s.runs(), 1);
  EXPECT_EQ(active_download_count(url), 0u);
  EXPECT_TRUE(eventually([&] { return !alive(pid_in(dir_ / "state" / "grandchild")); }));
}

// A run that was cancelled, failed or ended by the watchdog leaves nothing
// under the final name, however much of the MP3 it had written there: the
// next call for the link runs yt-dlp again instead of taking a half-written
// file for a finished download.
TEST_F(Downloads, AnUnfinishedSoundFileIsNeverTakenForADownload) {
  const fs::path mp3 = dir_ / "real.mp3";
  ASSERT_TRUE(ffmpeg({"-i", media_.sound.string(), "-c:a", "libmp3lame", "-b:a", "64k", mp3.string()}));
  ASSERT_GT(fs::file_size(mp3), 100000u);
  struct Case {
    const char* what;
    std::string first_run;  // what yt-dlp does the first time
    bool cancel;
    std::string error;
    std::chrono::milliseconds limit = 30min;
  };
  const std::string to_final =
      "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
      "final=\"${out%.%(ext)s}.mp3\"\n";
  const Case cases[] = {
      {"cancelled while the converter writes in place",
       "head -c 200000 /dev/zero > \"$final\"; touch \"$dir/started\"; sleep 300", true, "下载已取消"},
      {"failed beside its partial file",
       "cp '" + mp3.string() + "' \"$final\"; : > \"$final.part\"; echo 'ERROR: [youtube] x: Video unavailable' >&2; exit 1",
       false, "ERROR: [youtube] x: Video unavailable"},
      {"ended by the hard limit",
       "cp '" + mp3.string() + "' \"$final\"; : > \"$final.part\"; sleep 300", false, "音频下载失败", 1500ms},
  };
  ctx_.settings.watchdog_tick = 100ms;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctx_.settings.download_limit = c.limit;
    const std::string id = fmt::format("unfinish{:03}", ++n);
    const std::string url = "https://www.youtube.com/watch?v=" + id;
    const fs::path final_file = dir_ / "cache" / "audio_transcription" / (id + ".mp3");
    StandIn s(dir_ / "data", dir_ / ("state" + std::to_string(n)),
              to_final + "if [ $n -eq 1 ]; then " + c.first_run + "; fi\n"
              "rm -f \"$final.part\"; cp '" + mp3.string() + "' \"$final\"");
    auto pending = std::async(std::launch::async, [&] { return ytdlp_download_audio(ctx_, url, std::nullopt); });
    if (c.cancel) {
      ASSERT_TRUE(eventually([&] { return fs::exists(s.dir / "started"); }));
      ytdlp_cancel_download(url);
    }
    auto first = pending.get();
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->success);
    EXPECT_EQ(first->error, c.error);
    EXPECT_FALSE(fs::exists(final_file));

    auto again = ytdlp_download_audio(ctx_, url, std::nullopt);
    ASSERT_TRUE(again && again->success) << (again ? again->error.value_or("") : again.error());
    EXPECT_EQ(s.runs(), 2);
    EXPECT_EQ(events(kAudioProgressEvent).back().value("fromCache", false), false);
  }
}

TEST_F(Downloads, SoundFromThePlaybackCopy) {
  const std::string url = "https://www.youtube.com/watch?v=abcdefghijk";
  auto none = ytdlp_extract_audio_from_playback_cache(ctx_, "https://example.com/x");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->error, "无法识别视频 ID");
  auto miss = ytdlp_extract_audio_from_playback_cache(ctx_, url);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->error, "未命中播放缓存");
  write_file(dir_ / "cache" / "playback" / "abcdefghijk.mp4", std::string(1000000, 'x'));
  auto small = ytdlp_extract_audio_from_playback_cache(ctx_, url);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->error, "播放缓存文件疑似不完整");

  ASSERT_GT(fs::file_size(media_.big), 1000000u);
  fs::copy_file(media_.big, dir_ / "cache" / "playback" / "abcdefghijk.mp4", fs::copy_options::overwrite_existing);
  auto made = ytdlp_extract_audio_from_playback_cache(ctx_, url);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->success) << made->error.value_or("");
  EXPECT_EQ(fs::path(*made->file_path), dir_ / "cache" / "audio_transcription" / "abcdefghijk.mp3");
  EXPECT_NEAR(made->duration.value_or(0), 4.0, 0.5);

  write_file(dir_ / "cache" / "playback" / "abcdefghijk.mp4", std::string(1000001, 'x'));
  auto broken = ytdlp_extract_audio_from_playback_cache(ctx_, url);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->success);
  EXPECT_EQ(broken->error->rfind("从播放缓存提取音频失败", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "audio_transcription" / "abcdefghijk.mp3"));
  // An FFmpeg that writes part of the MP3 and then fails or dies leaves
  // nothing under the name the sound download would reuse: it writes a
  // temporary file beside it (even a kill of the whole program leaves no
  // cut-off file there), which goes when the run fails.
  fs::copy_file(media_.big, dir_ / "cache" / "playback" / "abcdefghijk.mp4", fs::copy_options::overwrite_existing);
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  const fs::path sound_folder = dir_ / "cache" / "audio_transcription";
  for (const char* end : {"exit 1", "kill -9 $$"}) {
    SCOPED_TRACE(end);
    write_script(tools / "ffmpeg", std::string("for a in \"$@\"; do out=\"$a\"; done\n"
                                               "case \"$*\" in *-version*|*-encoders*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                               "printf '%s' \"$out\" > \"$(dirname \"$0\")/written\"\n"
                                               "head -c 200000 /dev/urandom > \"$out\"; echo 'Conversion failed!' >&2\n") +
                                       end + "\n");
    ctx_.tools.settings.ffmpeg_path_override = (tools / "ffmpeg").string();
    auto cut = ytdlp_extract_audio_from_playback_cache(ctx_, url);
    EXPECT_FALSE(cut && cut->success);
    const fs::path written = read_file(tools / "written");
    // FFmpeg wrote inside a private folder beside the final name, reached
    // through the descriptor this process holds on it.
    EXPECT_EQ(written.parent_path().parent_path(), fs::path("/proc/" + std::to_string(::getpid()) + "/fd"));
    EXPECT_NE(written.filename(), "abcdefghijk.mp3");
    EXPECT_TRUE(fs::is_empty(sound_folder));
  }
}

// An FFmpeg that ends well, says nothing, and leaves a whole MP3 of the
// first 40 % of the playback copy's sound: the sound is held to the copy's
// own length, known before the run, and nothing stands under the name the
// sound download would reuse.
TEST_F(Downloads, SoundFromThePlaybackCopyIsHeldToTheCopysLength) {
  const std::string url = "https://www.youtube.com/watch?v=abcdefghijk";
  fs::create_directories(dir_ / "cache" / "playback");
  fs::copy_file(media_.big, dir_ / "cache" / "playback" / "abcdefghijk.mp4", fs::copy_options::overwrite_existing);
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  write_script(tools / "ffmpeg", "for a in \"$@\"; do out=\"$a\"; done\n"
                                 "case \"$*\" in *-version*|*-encoders*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                 "/usr/bin/ffmpeg -v quiet \"$@\" || exit 1\n"
                                 "/usr/bin/ffmpeg -nostdin -v quiet -y -i \"$out\" -t 1.6 -c copy -f mp3 \"$out.cut\" &&"
                                 " mv \"$out.cut\" \"$out\"\n");
  ctx_.tools.settings.ffmpeg_path_override = (tools / "ffmpeg").string();
  auto cut = ytdlp_extract_audio_from_playback_cache(ctx_, url);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_FALSE(cut->success) << cut->duration.value_or(0);
  EXPECT_TRUE(cut->error.value_or("").starts_with("从播放缓存提取音频失败")) << cut->error.value_or("");
  EXPECT_TRUE(fs::is_empty(dir_ / "cache" / "audio_transcription"));
}

namespace {

// The entries of a folder (none when it does not exist).
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A ".part" in the folder or in a folder inside it (a run's private one).
bool holds_part_file(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
  }
  return false;
}

// The three downloads that fetch into the cache under the link's video id,
// or under a fresh random name when the link has none.
struct CacheDownload {
  const char* what;
  const char* folder;  // inside the cache root
  std::function<std::string(const YtdlpContext&, const std::string&)> run;  // "ok" or the error
};

const CacheDownload kCacheDownloads[] = {
    {"playback copy", "playback",
     [](const YtdlpContext& ctx, const std::string& url) {
       auto r = ytdlp_download_for_playback(ctx, url, std::nullopt, false, false);
       return r ? std::string("ok") : r.error();
     }},
    {"playback sound", "playback_audio",
     [](const YtdlpContext& ctx, const std::string& url) {
       auto r = ytdlp_download_for_playback(ctx, url, std::nullopt, false, true);
       return r ? std::string("ok") : r.error();
     }},
    {"sound for transcription", "audio_transcription",
     [](const YtdlpContext& ctx, const std::string& url) {
       auto r = ytdlp_download_audio(ctx, url, std::nullopt);
       if (!r) return r.error();
       return r->success ? std::string("ok") : r->error.value_or("");
     }},
};

}  // namespace

// A link without a video id is fetched under a random name that no later
// call can find again: when the user cancels it, nothing it wrote may stay
// in the cache. Debian's yt-dlp, a server on 127.0.0.1 that stalls after the
// first part of the body.
TEST_F(Downloads, ACancelledDownloadOfALinkWithoutAnIdLeavesNothing) {
  const std::string body(8 << 20, 'v');
  test_support::HttpServer server([&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
    test_support::ServeOptions o;
    o.content_type = "video/mp4";
    o.chunk = 256 * 1024;
    o.pause_per_chunk = std::chrono::hours(1);  // until the server stops
    test_support::serve_bytes(req, conn, body, o);
  });
  install_real_ytdlp(dir_ / "data");
  const std::map<std::string, std::string> cancelled = {{"playback copy", "Download cancelled by user"},
                                                        {"playback sound", "Download cancelled by user"},
                                                        {"sound for transcription", "下载已取消"}};
  int n = 0;
  for (const auto& d : kCacheDownloads) {
    SCOPED_TRACE(d.what);
    const std::string url = server.url("/stall" + std::to_string(++n) + ".mp4");
    const fs::path folder = dir_ / "cache" / d.folder;
    auto pending = std::async(std::launch::async, [&] { return d.run(ctx_, url); });
    ASSERT_TRUE(eventually([&] { return holds_part_file(folder); }, 60s));
    ytdlp_cancel_download(url);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get(), cancelled.at(d.what));
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{});
  }
}

// A failed download leaves nothing either, under a random name or a video's
// own: yt-dlp never continues a part ("--no-continue"), so what a run wrote
// goes with its private folder.
TEST_F(Downloads, AFailedDownloadOfALinkWithoutAnIdLeavesNothing) {
  // Writes what yt-dlp leaves behind mid-way, then fails for good.
  StandIn s(dir_ / "data", dir_ / "state",
            "case \" $* \" in *' --help '*) exit 2;; esac\n"
            "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
            "p=\"${out%.%(ext)s}\"; [ \"$p\" != \"$out\" ] && p=\"$p.webm\"\n"
            "head -c 300000 /dev/zero > \"$p.part\"; : > \"$p.ytdl\"; : > \"$p.part-Frag3\"\n"
            "echo 'ERROR: [generic] clip: Video unavailable' >&2; exit 1\n");
  // No update of yt-dlp may reach out anywhere.
  for (std::string* source : {&ctx_.settings.cdn_base, &ctx_.settings.mirror_base, &ctx_.settings.github_base,
                              &ctx_.settings.ytdlp_checksum_url, &ctx_.settings.deno_checksum_url})
    *source = "http://127.0.0.1:9";
  const std::map<std::string, std::string> failed = {
      {"playback copy", "Download failed. 下载失败，请检查网络或稍后重试"},
      {"playback sound", "Download failed. 下载失败，请检查网络或稍后重试"},
      {"sound for transcription", "ERROR: [generic] clip: Video unavailable"}};
  for (const auto& d : kCacheDownloads) {
    SCOPED_TRACE(d.what);
    const fs::path folder = dir_ / "cache" / d.folder;
    EXPECT_EQ(d.run(ctx_, "https://example.com/clip"), failed.at(d.what));
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{});
    EXPECT_EQ(d.run(ctx_, "https://www.bilibili.com/video/BVkeep00002"), failed.at(d.what));
    EXPECT_FALSE(holds_part_file(folder));
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{});
  }
}

// A listing is a success only when yt-dlp ran to its end and every line it
// wrote reads: entries written before a failure, a kill or a cut last line
// are kept, under a failure that names it.
TEST_F(Downloads, AListingYtdlpDidNotEndIsNoSuccess) {
  const std::string two = "echo '{\"url\": \"https://e/1\", \"id\": \"a\"}'; echo '{\"url\": \"https://e/2\", \"id\": \"b\"}'; ";
  const struct {
    std::string body;
    bool success;
    const char* error;  // "" for none
  } rows[] = {
      {two + "exit 0", true, ""},
      {two + "echo 'ERROR: [youtube:tab] HTTP Error 500: Internal Server Error' >&2; exit 1", false,
       "yt-dlp stopped before the listing ended (2 entries read): ERROR: [youtube:tab] HTTP Error 500: Internal Server Error"},
      {two + "kill -KILL $$", false, "yt-dlp stopped before the listing ended (2 entries read): ended by signal SIGKILL (Killed)"},
      {two + "printf '{\"url\": \"https://e/3\", \"ti'; exit 0", false,
       "yt-dlp's listing is cut: 1 lines do not read (2 entries read)"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    StandIn s(dir_ / "data", dir_ / ("cut" + std::to_string(++n)), row.body);
    auto r = ytdlp_list_playlist_videos(ctx_, "https://example.com/cut" + std::to_string(n), false, std::nullopt,
                                        std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->success, row.success);
    EXPECT_EQ(r->videos.size(), 2u);
    EXPECT_EQ(r->error.value_or(""), row.error);
  }
}

// A listing whose yt-dlp a signal of the system's ended (a file-size limit,
// a crash) says so before whatever yt-dlp wrote: it never could say why.
TEST_F(Downloads, APlaylistListingEndedByASignalSaysSo) {
  const std::pair<std::string, std::string> cases[] = {
      {"echo 'WARNING: odd' >&2; kill -XFSZ $$", "ended by signal SIGXFSZ (File too large)\nWARNING: odd"},
      {"kill -SEGV $$", "ended by signal SIGSEGV (Segmentation fault)"},
      {"echo 'ERROR: gone' >&2; exit 1", "ERROR: gone"},
  };
  int n = 0;
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    StandIn s(dir_ / "data", dir_ / ("list" + std::to_string(++n)), body);
    auto r = ytdlp_list_playlist_videos(ctx_, "https://example.com/list" + std::to_string(n), false, std::nullopt,
                                        std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, error);
  }
}
