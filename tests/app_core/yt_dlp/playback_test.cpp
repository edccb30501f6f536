// Playback copies: the cache commands on real folders, the readers of
// yt-dlp's output, the H.264 conversion with the real FFmpeg on an HEVC file
// made with libx265, Debian's yt-dlp downloading media served on 127.0.0.1,
// and a stand-in yt-dlp for the sites' failures.
#include "app_core/yt_dlp/playback.h"
#include "app_core/yt_dlp/process_kill.h"

#include <gtest/gtest.h>

#include <future>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app_core/yt_dlp/url_helpers.h"
#include "fixture.h"
#include "support/log_capture.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "support/shared_folder.h"
#include "support/small_tmpfs.h"
#include "support/static_http_server.h"

using namespace app_core::yt_dlp;
using namespace ytdlp_test;
using Json = nlohmann::ordered_json;

namespace {

bool ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_captured(argv, platform::SpawnOptions{}, std::chrono::seconds(120));
  return run && run->status.success();
}

std::string codec_of(const fs::path& file) {
  auto run = platform::run_captured({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                                    platform::SpawnOptions{}, std::chrono::seconds(30));
  if (!run) return "";
  std::string out = run->stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  write_file(p, std::string(n, 'x'));
}

// `media` made exactly `n` bytes long by an MP4 "free" box after it: a
// copy that plays, of the length a case needs.
void write_padded_media(const fs::path& p, const fs::path& media, std::size_t n) {
  std::string bytes = read_file(media);
  ASSERT_GE(n, bytes.size() + 8) << media;
  const std::size_t box = n - bytes.size();
  for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((box >> shift) & 0xff);
  bytes += "free" + std::string(box - 8, '\0');
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// The first `n` bytes of `media`: what a full disk leaves of it.
void write_cut_media(const fs::path& p, const fs::path& media, std::size_t n) {
  const std::string bytes = read_file(media);
  ASSERT_LT(n, bytes.size()) << media;
  fs::create_directories(p.parent_path());
  write_file(p, bytes.substr(0, n));
}

// Does FFprobe find a duration in the file?
bool plays(const fs::path& file) {
  auto run = platform::run_captured({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                     file.string()},
                                    platform::SpawnOptions{}, std::chrono::seconds(30));
  return run && run->status.success() && !run->stdout_text.empty() && run->stdout_text.find("N/A") == std::string::npos;
}

// The process-wide log, written to a file the test reads back.
class LogFile {
 public:
  LogFile() {
    logging::reset_logger_for_tests();
    logging::install_file_logger(path().string(), logging::Filter::parse("trace"));
  }
  ~LogFile() { logging::reset_logger_for_tests(); }
  std::string text() const { return read_file(path()); }
  fs::path path() const { return dir_ / "log"; }

 private:
  TempDir dir_;
};

struct Media {
  fs::path hevc;   // 2 s of noise in HEVC with AAC sound, above the video mark
  fs::path h264;   // 1 s of H.264
  fs::path sound;  // 1 s of AAC, no video
  fs::path blip;   // 0.3 s of AAC, below the sound mark
  // 4 s of noise in H.264 with AAC sound, about 3 MB: its index at the end
  // (as FFmpeg writes an MP4), and moved to the front ("+faststart").
  fs::path index_last;
  fs::path index_first;
  fs::path long_sound;  // 20 s of AAC, its index at the end
};

class Playback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_dir_ = new TempDir;
    media_.hevc = *media_dir_ / "hevc.mp4";
    media_.h264 = *media_dir_ / "h264.mp4";
    media_.sound = *media_dir_ / "sound.m4a";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=320x240:r=25:d=2,noise=alls=100:allf=t", "-f", "lavfi",
                        "-i", "sine=duration=2", "-shortest", "-c:v", "libx265", "-x265-params", "log-level=error",
                        "-b:v", "6M", "-pix_fmt", "yuv420p", "-c:a", "aac", media_.hevc.string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-c:v", "libx264",
                        media_.h264.string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", media_.sound.string()}));
    media_.blip = *media_dir_ / "blip.m4a";
    media_.index_last = *media_dir_ / "index_last.mp4";
    media_.index_first = *media_dir_ / "index_first.mp4";
    media_.long_sound = *media_dir_ / "long_sound.m4a";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.3", "-c:a", "aac", media_.blip.string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=320x240:r=25:d=4,noise=alls=100:allf=t", "-f", "lavfi",
                        "-i", "sine=duration=4", "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", media_.index_last.string()}));
    ASSERT_TRUE(ffmpeg({"-i", media_.index_last.string(), "-c", "copy", "-movflags", "+faststart",
                        media_.index_first.string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=20", "-c:a", "aac", media_.long_sound.string()}));
    ASSERT_GT(fs::file_size(media_.index_last), 2500000u);
  }
  static void TearDownTestSuite() { delete media_dir_; }

  void SetUp() override {
    ::unsetenv("VELMORA_YT_DLP_PROXIES");
    ctx_ = test_context(dir_ / "data");
    ctx_.emit = log_.sink();
    ctx_.cache_root = [this]() -> runtime::Result<fs::path> { return dir_ / "cache"; };
    // The installers' sources lead nowhere: no test reaches the internet.
    for (std::string* source : {&ctx_.settings.cdn_base, &ctx_.settings.mirror_base, &ctx_.settings.github_base,
                                &ctx_.settings.ytdlp_checksum_url, &ctx_.settings.deno_checksum_url})
      *source = "http://127.0.0.1:9";
    // Deno is present so that no installation is attempted.
    write_script(dir_ / "data" / "libs" / "deno", "echo deno 1\n");
  }
  void TearDown() override {
    ::unsetenv("VELMORA_YT_DLP_PROXIES");
    EXPECT_TRUE(eventually([] { return child_pids().empty(); }));
  }

  std::vector<Json> events() {
    std::lock_guard lock(log_.mutex);
    std::vector<Json> out;
    for (auto& [e, p] : log_.events)
      if (e == kPlaybackProgressEvent) out.push_back(p);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["status"].get<std::string>() + " " + e["progress"].dump());
    return out;
  }
  fs::path video_copy(const std::string& id) const { return dir_ / "cache" / "playback" / (id + ".mp4"); }
  // The tool runtime's FFmpeg becomes the script `body` in `tools`, with
  // the real FFprobe beside it.
  void use_ffmpeg_standin(const fs::path& tools, const std::string& body) {
    fs::create_directories(tools);
    write_script(tools / "ffmpeg", body);
    fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
    ctx_.tools.settings.ffmpeg_path_override = (tools / "ffmpeg").string();
  }

  TempDir dir_;
  EventLog log_;
  YtdlpContext ctx_;
  static TempDir* media_dir_;
  static Media media_;
};
TempDir* Playback::media_dir_ = nullptr;
Media Playback::media_;

// A link the helpers read as a Bilibili video "BVplay<n>" while yt-dlp sees
// a plain media file on 127.0.0.1.
std::string site_link(const test_support::StaticHttpServer& server, const std::string& id) {
  return server.url("/bilibili.com/" + id + "/clip.mp4");
}

bool has_arg(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

}  // namespace

TEST_F(Playback, CacheCommandsCountOnlyCompleteCopies) {
  const std::string link = "https://www.bilibili.com/video/BV1cache0001";
  ASSERT_EQ(extract_video_id(link), "BV1cache0001");
  const fs::path video = video_copy("BV1cache0001");
  const fs::path audio = dir_ / "cache" / "playback_audio" / "BV1cache0001.m4a";

  // No folder at all.
  EXPECT_EQ(*ytdlp_get_playback_cache_size(ctx_), 0u);
  EXPECT_EQ(*ytdlp_clear_playback_cache(ctx_), 0u);
  EXPECT_FALSE(ytdlp_check_playback_cache(ctx_, link)->exists);

  // Each refusal names its own reason in the log. Before, a copy of 5 MB
  // beside its ".part" and a link were both "too small".
  const std::string small = "[yt-dlp Cache Check] ⚠️ Cached file too small (possibly incomplete): ";
  const std::string downloading =
      "[yt-dlp Cache Check] ⚠️ Cached file is still being downloaded (a .part file lies beside it): ";
  const std::string linked =
      "[yt-dlp Cache Check] ⚠️ Cached file is not a file of its own (a link or another kind of entry): ";
  struct Case {
    const char* what;
    std::size_t video_bytes;  // 0: no video copy
    bool video_part;          // a "<name>.part" beside the video copy
    std::size_t audio_bytes;
    bool exists;
    std::string path;
    std::string refused;  // the log line of the refused video copy, up to its path; empty: none
    bool video_link = false;  // the video copy is a link to a usable copy elsewhere
  };
  const Case cases[] = {
      {"video at the mark", 1000000, false, 0, false, "", small},
      {"video above the mark", 1000001, false, 0, true, video.string(), ""},
      {"video still being written", 2000000, true, 0, false, "", downloading},
      {"5 MB still being written", 5000000, true, 0, false, "", downloading},
      {"a link to 5 MB", 5000000, false, 0, false, "", linked, true},
      {"audio at its mark", 0, false, 10000, false, "", ""},
      {"audio above its mark", 0, false, 10001, true, audio.string(), ""},
      {"small video, usable audio", 500, false, 20000, true, audio.string(), small},
      {"empty video, empty audio", 1, false, 1, false, "", small},
      {"both usable: video first", 1500000, false, 20000, true, video.string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(dir_ / "cache", ec);
    fs::remove(dir_ / "elsewhere.mp4", ec);
    // A copy as long as the case asks: one that plays where the length
    // leaves room for one, bytes that cannot be anything below that.
    auto fill = [](const fs::path& p, const fs::path& media, std::size_t n) {
      if (n >= fs::file_size(media) + 8) write_padded_media(p, media, n);
      else write_bytes(p, n);
    };
    if (c.video_link) {
      fill(dir_ / "elsewhere.mp4", media_.h264, c.video_bytes);
      fs::create_directories(video.parent_path());
      fs::create_symlink(dir_ / "elsewhere.mp4", video);
    } else if (c.video_bytes) {
      fill(video, media_.h264, c.video_bytes);
    }
    if (c.video_part) write_bytes(fs::path(video.string() + ".part"), 10);
    if (c.audio_bytes) fill(audio, media_.blip, c.audio_bytes);
    test_support::LogCapture log;
    auto status = ytdlp_check_playback_cache(ctx_, link);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exists, c.exists);
    EXPECT_EQ(status->path.value_or(""), c.path);
    EXPECT_EQ(status->file_size.has_value(), c.exists);
    for (const std::string& line : {small, downloading, linked}) {
      EXPECT_EQ(log.text().find(line + video.string()) != std::string::npos, line == c.refused) << log.text();
    }
  }

  // Size and clear: files of "playback" only, sub-folders and the audio
  // folder left alone, a link counted as itself and never followed.
  std::error_code ec;
  fs::remove_all(dir_ / "cache", ec);
  write_bytes(dir_ / "cache" / "playback" / "a.mp4", 300);
  write_bytes(dir_ / "cache" / "playback" / "b.mp4", 700);
  write_bytes(dir_ / "cache" / "playback" / "sub" / "inner.mp4", 5000);
  write_bytes(audio, 20000);
  write_bytes(dir_ / "outside.bin", 9000);
  fs::create_symlink(dir_ / "outside.bin", dir_ / "cache" / "playback" / "link.mp4");
  // The link adds its own length (that of the path it holds), not its target's.
  const std::uint64_t listed = 1000u + (dir_ / "outside.bin").string().size();
  EXPECT_EQ(*ytdlp_get_playback_cache_size(ctx_), listed);
  EXPECT_EQ(*ytdlp_clear_playback_cache(ctx_), listed);
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "playback" / "a.mp4"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "cache" / "playback" / "link.mp4")));
  EXPECT_TRUE(fs::exists(dir_ / "outside.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "playback" / "sub" / "inner.mp4"));
  EXPECT_TRUE(fs::exists(audio));
  EXPECT_EQ(*ytdlp_get_playback_cache_size(ctx_), 0u);

  // A file where the folder should be.
  fs::remove_all(dir_ / "cache" / "playback");
  write_bytes(dir_ / "cache" / "playback", 10);
  for (auto r : {ytdlp_get_playback_cache_size(ctx_), ytdlp_clear_playback_cache(ctx_)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to read cache dir: ", 0), 0u) << r.error();
  }
  // A link without a video id has no cache entry.
  EXPECT_FALSE(ytdlp_check_playback_cache(ctx_, "/home/me/video.mp4")->exists);

  ctx_.cache_root = []() -> runtime::Result<fs::path> { return runtime::Err("无法获取缓存目录: none"); };
  EXPECT_EQ(ytdlp_check_playback_cache(ctx_, "/local").error(), "无法获取缓存目录: none");
  EXPECT_EQ(ytdlp_get_playback_cache_size(ctx_).error(), "无法获取缓存目录: none");
}

TEST_F(Playback, OutputLinesBecomePhasesAndPercentages) {
  struct Case {
    std::string line;
    double last_before;
    std::string status;  // "" when no event
    std::string progress;
    double last_after;
  };
  const Case cases[] = {
      {"[download]   1.0% of 10.00MiB at 1.00MiB/s ETA 00:09", 0.0, "", "", 0.0},
      {"[download]  45.3% of 10.00MiB at 1.00MiB/s ETA 00:05", 0.0, "downloading", "45.3", 45.3},
      {"[download]  46.0% of 10.00MiB", 45.3, "", "", 45.3},
      {"[download] 100% of 10.00MiB in 00:10", 99.5, "downloading", "100.0", 100.0},
      {"[download]   3.0% of the next file", 100.0, "downloading", "3.0", 3.0},
      {"[download] no number here %", 7.0, "", "", 7.0},
      {"[download] Sleeping 5.00 seconds ...", 0.0, "waiting", "5", 0.0},
      {"[download] Destination: /tmp/x.mp4", 0.0, "downloading", "10", 0.0},
      {"[Merger] Merging formats into \"x.mp4\"", 0.0, "merging", "95", 0.0},
      {"[generic] Extracting URL: http://127.0.0.1/x", 0.0, "extracting", "2", 0.0},
      {"[youtube] abc: Downloading player 1234", 0.0, "extracting", "3", 0.0},
      {"[info] abc: Downloading 1 format(s): 22", 0.0, "preparing", "4", 0.0},
      {"[info] abc: something else", 0.0, "", "", 0.0},
      {"[debug] Python 3.11", 0.0, "", "", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.events.clear();
    double last = c.last_before;
    handle_playback_output_line(ctx_, c.line, last, "https://x/v", "vid");
    auto got = events();
    if (c.status.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["status"], c.status);
      EXPECT_EQ(got[0]["progress"].dump(), c.progress);
      EXPECT_EQ(got[0]["url"], "https://x/v");
      EXPECT_EQ(got[0]["videoId"], "vid");
    }
    EXPECT_DOUBLE_EQ(last, c.last_after);
  }
  log_.events.clear();
  double last = 0;
  handle_playback_output_line(ctx_, "[download]  45.5% of 1MiB", last, "u", "v");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["message"], "下载中 46%");
  EXPECT_EQ(events()[0]["detail"], "45.5% of 1MiB");
}

TEST_F(Playback, SecretsNeverReachALine) {
  const struct {
    std::string line;
    std::string proxy;
    std::string want;
  } cases[] = {
      {"[debug] Command-line config: ['--proxy', 'http://bob:s3cret@10.0.0.1:3128', '--', 'u']",
       "http://bob:s3cret@10.0.0.1:3128", "[debug] Command-line config: ['--proxy', 'http://10.0.0.1:3128', '--', 'u']"},
      {"[debug] Proxy map: {'all': 'socks5://u:p@h:1080'}", "", "[debug] Proxy map: {'all': 'socks5://h:1080'}"},
      {"ERROR: Unable to connect to proxy bob:s3cret@10.0.0.1:3128", "bob:s3cret@10.0.0.1:3128",
       "ERROR: Unable to connect to proxy 10.0.0.1:3128"},
      {"a plain line with user@example.com", "", "a plain line with user@example.com"},
      {"see https://h/p?x=a@b", "", "see https://h/p?x=a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.line, c.proxy), c.want);
}

TEST_F(Playback, HevcBecomesH264InPlaceAndOtherFilesStayAsTheyAre) {
  const fs::path folder = dir_ / "cache" / "playback";
  fs::create_directories(folder);
  struct Case {
    fs::path source;
    std::string codec_after;
    bool unchanged;
  };
  const Case cases[] = {
      {media_.hevc, "h264", false},
      {media_.h264, "h264", true},
      {media_.sound, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    log_.events.clear();
    const fs::path copy = folder / ("copy" + c.source.extension().string());
    fs::copy_file(c.source, copy, fs::copy_options::overwrite_existing);
    const std::string before = read_file(copy);
    auto result = ensure_h264_playable(ctx_, copy, "https://x/v", "vid");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, copy);
    EXPECT_EQ(codec_of(copy), c.codec_after);
    EXPECT_EQ(read_file(copy) == before, c.unchanged);
    EXPECT_EQ(statuses().empty(), c.unchanged);
    // Nothing but the copy is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);
    fs::remove(copy);
  }
}

TEST_F(Playback, AFailedConversionKeepsTheOriginalWhole) {
  const fs::path folder = dir_ / "cache" / "playback";
  fs::create_directories(folder);
  const fs::path copy = folder / "BVfail.mp4";
  fs::copy_file(media_.hevc, copy);
  const std::string before = read_file(copy);
  // An FFmpeg that writes half a file to its output and fails, as one
  // killed mid-way would; FFprobe is the real one beside it.
  const fs::path tools = dir_ / "tools";
  use_ffmpeg_standin(tools, "for a in \"$@\"; do out=\"$a\"; done\n"
                            "case \"$*\" in *-encoders*|*-version*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                            "head -c 5000 /dev/zero > \"$out\"\necho 'Conversion failed!' >&2\nexit 1\n");

  test_support::LogCapture log;
  auto result = ensure_h264_playable(ctx_, copy, "https://x/v", "vid");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, copy);
  EXPECT_NE(log.text().find("ERROR app_core::yt_dlp::playback] [Transcode] ❌ Transcode failed: Conversion failed!"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("[Transcode] Using software encoder: libx264"), std::string::npos);
  EXPECT_NE(log.text().find("[Transcode] FFmpeg sidecar args: [\"-i\", \"" + copy.string() + "\", \"-c:v\", \"libx264\""),
            std::string::npos);
  EXPECT_EQ(read_file(copy), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);

  // Without an FFprobe that runs, the copy is played as it is.
  fs::remove(tools / "ffprobe");
  ctx_.tools.settings.search_path = false;
  ctx_.tools.settings.fixed_dirs.clear();
  ctx_.tools.settings.exe_dir = tools;
  auto unprobed = ensure_h264_playable(ctx_, copy, "https://x/v", "vid");
  ASSERT_TRUE(unprobed) << unprobed.error();
  EXPECT_EQ(*unprobed, copy);
  EXPECT_NE(log.text().find("INFO app_core::yt_dlp::playback] [Transcode] ffprobe not available, skipping codec check"),
            std::string::npos);
}

TEST_F(Playback, RealYtdlpFetchesConvertsAndThenServesFromTheCache) {
  test_support::StaticHttpServer server;
  server.serve_file("/bilibili.com/BVplay0001/clip.mp4", media_.hevc, "video/mp4");
  server.serve_file("/bilibili.com/BVplay0002/clip.mp4", media_.sound, "audio/mp4");
  server.start();
  install_real_ytdlp(dir_ / "data");
  const std::string link = site_link(server, "BVplay0001");
  ASSERT_EQ(extract_video_id(link), "BVplay0001");

  auto path = ytdlp_download_for_playback(ctx_, link, std::string("720p"), std::nullopt, std::nullopt);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), video_copy("BVplay0001"));
  EXPECT_EQ(codec_of(*path), "h264");
  EXPECT_GT(fs::file_size(*path), kPlaybackVideoMark);
  auto seen = statuses();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "starting 0");
  EXPECT_EQ(seen[1], "downloading 1");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "merging 96"), seen.end());
  EXPECT_EQ(seen.back(), "completed 100");
  EXPECT_EQ(events().back()["fileSize"], fs::file_size(*path));
  EXPECT_EQ(events().back()["path"], *path);

  auto status = ytdlp_check_playback_cache(ctx_, link);
  ASSERT_TRUE(status->exists);
  EXPECT_EQ(*status->path, *path);

  // The second call is answered from the cache without yt-dlp.
  log_.events.clear();
  fs::remove(dir_ / "data" / "libs" / "yt-dlp");
  write_script(dir_ / "data" / "libs" / "yt-dlp", "echo ran >> '" + (dir_ / "ran").string() + "'\nexit 1\n");
  auto again = ytdlp_download_for_playback(ctx_, link, std::nullopt, false, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(statuses(), std::vector<std::string>{"cached 100"});
  EXPECT_FALSE(fs::exists(dir_ / "ran"));

  // Sound only: an M4A in its own folder.
  install_real_ytdlp(dir_ / "data");
  auto sound = ytdlp_download_for_playback(ctx_, site_link(server, "BVplay0002"), std::string("1080p"), false, true);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(fs::path(*sound), dir_ / "cache" / "playback_audio" / "BVplay0002.m4a");
  EXPECT_GT(fs::file_size(*sound), 0u);
}

// A cache root the user chose in a shared folder, where another user made
// "playback" and "playback_audio" first and put copies under the names the
// link's copies get: the check finds no copy of the user's, and a playback
// download fetches the user's own into a private folder beside theirs.
TEST_F(Playback, AnotherUsersCopiesInASharedCacheAreNeverAnswered) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::StaticHttpServer server;
  server.serve_file("/bilibili.com/BVshared001/clip.mp4", media_.index_first, "video/mp4");
  server.start();
  const std::string link = site_link(server, "BVshared001");
  const fs::path their_video = dir_ / "their-video.mp4";
  const fs::path their_sound = dir_ / "their-sound.m4a";
  write_padded_media(their_video, media_.h264, 1500000);
  write_padded_media(their_sound, media_.blip, 20000);
  for (const auto& c : test_support::kSharedCases) {
    SCOPED_TRACE(c.name());
    test_support::SharedFolder shared(c);
    ctx_.cache_root = [&]() -> runtime::Result<fs::path> { return shared.path(); };
    const fs::path planted = shared / "playback" / "BVshared001.mp4";
    ASSERT_TRUE(shared.other_user_plants(their_video, planted));
    ASSERT_TRUE(shared.other_user_plants(their_sound, shared / "playback_audio" / "BVshared001.m4a"));
    const std::string before = read_file(planted);

    auto none = ytdlp_check_playback_cache(ctx_, link);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->exists) << none->path.value_or("");
    EXPECT_EQ(*ytdlp_get_playback_cache_size(ctx_), 0u);

    install_real_ytdlp(dir_ / "data");
    auto path = ytdlp_download_for_playback(ctx_, link, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path), shared / "playback.2" / "BVshared001.mp4");
    EXPECT_EQ(test_support::owner_of(*path), static_cast<long>(::geteuid()));
    EXPECT_EQ(read_file(*path), read_file(media_.index_first));
    EXPECT_EQ(read_file(planted), before);
    auto found = ytdlp_check_playback_cache(ctx_, link);
    ASSERT_TRUE(found && found->exists);
    EXPECT_EQ(*found->path, *path);
    // Clearing empties the user's copies only.
    EXPECT_EQ(*ytdlp_clear_playback_cache(ctx_), fs::file_size(media_.index_first));
    EXPECT_EQ(read_file(planted), before);
  }
}

// A cancel that comes after yt-dlp finished well (here while a child of it
// still holds its output open) does not undo the download.
TEST_F(Playback, ACancelAfterAFinishedRunKeepsTheDownload) {
  const fs::path sound = dir_ / "sound.m4a";
  write_padded_media(sound, media_.sound, 20000);
  StandIn standin(dir_ / "data", dir_ / "state",
                  "case \" $* \" in *' --help '*) exit 2;; esac\n"
                  "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                  "cp '" + sound.string() + "' \"$out\"\n"
                  "sleep 300 & echo $$ > \"$dir/leader\"\nexit 0\n");
  const std::string link = "https://www.bilibili.com/video/BVdone00001";
  auto pending = std::async(std::launch::async,
                            [&] { return ytdlp_download_for_playback(ctx_, link, std::nullopt, false, true); });
  ASSERT_TRUE(eventually([&] {
    return fs::exists(dir_ / "state" / "leader") && !alive(pid_in(dir_ / "state" / "leader"));
  }));
  ytdlp_cancel_download(link);
  auto path = pending.get();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), dir_ / "cache" / "playback_audio" / "BVdone00001.m4a");
  EXPECT_EQ(statuses().back(), "completed 100");
}

TEST_F(Playback, AHalfWrittenCopyIsFetchedAgain) {
  test_support::StaticHttpServer server;
  server.serve_file("/bilibili.com/BVplay0003/clip.mp4", media_.hevc, "video/mp4");
  server.start();
  StandIn standin(dir_ / "data", dir_ / "state",
                  "case \" $* \" in *' --help '*) exit 2;; esac\n"
                  "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                  "cp '" + media_.h264.string() + "' \"$out\"\n"
                  "head -c 1200000 /dev/zero >> \"$out\"\n");
  const fs::path copy = video_copy("BVplay0003");
  write_bytes(copy, 0);  // an empty file left by an earlier crash
  auto path = ytdlp_download_for_playback(ctx_, site_link(server, "BVplay0003"), std::nullopt, false, false);
  ASSERT_TRUE(path) << path.error();
  EXPECT_GT(fs::file_size(copy), kPlaybackVideoMark);
  EXPECT_EQ(statuses().front(), "starting 0");

  // The arguments: options first, then "--" and the link; the preset
  // expanded for a yt-dlp that does not know "-t".
  int run = standin.runs();
  auto args = standin.args(run);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), site_link(server, "BVplay0003"));
  EXPECT_FALSE(has_arg(args, "-t"));
  EXPECT_TRUE(has_arg(args, "--remux-video"));
  EXPECT_TRUE(has_arg(args, "--merge-output-format"));
  EXPECT_TRUE(has_arg(args, "bv*+ba/b"));
  EXPECT_TRUE(has_arg(args, "--verbose"));
}

TEST_F(Playback, FailuresEndTheRightWayAndLeaveNoCacheEntry) {
  const std::string link = "https://www.bilibili.com/video/BVfail00001";
  struct Case {
    const char* what;
    std::string body;  // the stand-in's download run
    std::string error;
    int downloads;      // download runs of yt-dlp (the "-U" run not counted)
    bool updated;       // "-U" ran
    std::string last_status;
  };
  const std::string out_half =
      "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
      "head -c 2000000 /dev/zero > \"$out\"\n";
  const Case cases[] = {
      {"network failures: three attempts, no update",
       out_half + "echo 'ERROR: Unable to download webpage: Connection reset by peer' >&2; exit 1",
       "Download failed. 下载失败，请检查网络或稍后重试", 3, false, "failed"},
      {"a removed video: one attempt, no update", "echo 'ERROR: [BiliBili] BVfail00001: Video unavailable' >&2; exit 1",
       "Download failed. 下载失败，请检查网络或稍后重试", 1, false, "failed"},
      {"a login limit", "echo 'ERROR: Requested format is not available' >&2; exit 1",
       "Download failed. 此视频需要登录授权才能下载高清格式", 1, false, "failed"},
      {"an extractor failure: update and one more run",
       out_half + "echo 'ERROR: [BiliBili] BVfail00001: Unable to extract initial state' >&2; exit 1",
       "Download failed. 更新后仍然下载失败，请检查网络或稍后重试", 2, true, "failed"},
      {"a failure without a word: update and one more run",
       "echo '[debug] Command-line config: []' >&2; echo '[debug] yt-dlp version 2099.01.01' >&2; exit 1",
       "Download failed. 更新后仍然下载失败，请检查网络或稍后重试", 2, true, "failed"},
      {"success without a file", "exit 0", "Output file not created. Please check ffmpeg configuration.", 1, false,
       "downloading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.events.clear();
    std::error_code ec;
    fs::remove_all(dir_ / "state", ec);
    StandIn standin(dir_ / "data", dir_ / "state",
                    "case \" $* \" in *' --help '*) exit 2;; *' -U '*) echo updated; exit 0;;\n"
                    "  *' --version '*) echo 2099.01.01; exit 0;; esac\n" + c.body);
    auto result = ytdlp_download_for_playback(ctx_, link, std::nullopt, false, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    int downloads = 0;
    bool updated = false;
    for (int i = 1; i <= standin.runs(); ++i) {
      auto args = standin.args(i);
      if (has_arg(args, "-U")) updated = true;
      if (has_arg(args, "--newline")) ++downloads;
    }
    EXPECT_EQ(downloads, c.downloads);
    EXPECT_EQ(updated, c.updated);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back()["status"], c.last_status);
    EXPECT_FALSE(ytdlp_check_playback_cache(ctx_, link)->exists);
    EXPECT_FALSE(fs::exists(video_copy("BVfail00001")));
  }
}

TEST_F(Playback, ProxiesAreUsedFromTheSecondAttemptAndNeverLogged) {
  ::setenv("VELMORA_YT_DLP_PROXIES", "http://bob:s3cret@127.0.0.1:9, http://amy:hunter2@127.0.0.1:10", 1);
  LogFile log;
  StandIn standin(dir_ / "data", dir_ / "state",
                  "case \" $* \" in *' --help '*) exit 2;; esac\n"
                  "for a in \"$@\"; do echo \"[debug] Command-line config: ['$a']\" >&2; done\n"
                  "echo 'ERROR: Unable to download webpage: Connection refused' >&2; exit 1\n");
  auto result = ytdlp_download_for_playback(ctx_, "https://www.bilibili.com/video/BVproxy0001", std::nullopt, false,
                                            false);
  ASSERT_FALSE(result);
  std::vector<std::string> proxies;
  for (int i = 1; i <= standin.runs(); ++i) {
    auto args = standin.args(i);
    if (!has_arg(args, "--newline")) continue;
    for (const auto& arg : args) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
    proxies.push_back(standin.config(i));
  }
  EXPECT_EQ(proxies, (std::vector<std::string>{"", "--proxy 'http://bob:s3cret@127.0.0.1:9'\n",
                                               "--proxy 'http://amy:hunter2@127.0.0.1:10'\n"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("127.0.0.1:9"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  const auto retries = statuses();
  EXPECT_NE(std::find(retries.begin(), retries.end(), "retrying 0"), retries.end());
}

namespace {

// The stand-in's "-o" value as `$out`, after the preset probe ("--help").
const std::string kOutArg =
    "case \" $* \" in *' --help '*) exit 2;; *' -U '*) echo updated; exit 0;;\n"
    "  *' --version '*) echo 2099.01.01; exit 0;; esac\n"
    "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n";

int download_runs(const StandIn& standin) {
  int downloads = 0;
  for (int i = 1; i <= standin.runs(); ++i)
    if (has_arg(standin.args(i), "--newline")) ++downloads;
  return downloads;
}

}  // namespace

// yt-dlp (or its FFmpeg) can exit 0 over a file that does not play: the
// download is read back before it is answered, and what does not read goes.
TEST_F(Playback, AFreshCopyThatDoesNotReadIsNeverAnswered) {
  struct Case {
    const char* what;
    bool audio_only;
    std::string writes;  // the stand-in's shell line, `$out` the output name
    std::string cause;   // part of the error
  };
  const Case cases[] = {
      {"an MP4 cut before its index", false, "head -c 2000000 '" + media_.index_last.string() + "' > \"$out\"",
       "the written file is cut: it has no index"},
      {"an MP4 cut after its index", false, "head -c 2000000 '" + media_.index_first.string() + "' > \"$out\"",
       "the written file is cut: its index names data past the end of the file"},
      {"a sound cut before its index", true, "head -c 150000 '" + media_.long_sound.string() + "' > \"$out\"",
       "the written file is cut: it has no index"},
      {"an empty file", false, ": > \"$out\"", "output file missing or empty"},
      {"a FIFO at the output name", false, "mkfifo \"$out\"", "output file missing or empty"},
      {"a folder at the output name", true, "mkdir \"$out\"", "output file missing or empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.events.clear();
    std::error_code ec;
    fs::remove_all(dir_ / "state", ec);
    fs::remove_all(dir_ / "cache", ec);
    StandIn standin(dir_ / "data", dir_ / "state", kOutArg + c.writes + "\nexit 0\n");
    const std::string link = "https://www.bilibili.com/video/BVcut000001";
    const fs::path output = c.audio_only ? dir_ / "cache" / "playback_audio" / "BVcut000001.m4a"
                                         : video_copy("BVcut000001");
    auto result = ytdlp_download_for_playback(ctx_, link, std::nullopt, false, c.audio_only);
    if (result) {
      ADD_FAILURE() << "answered " << *result;
      continue;
    }
    EXPECT_EQ(result.error().rfind("Download failed. 下载的文件不完整: ", 0), 0u) << result.error();
    EXPECT_NE(result.error().find(c.cause), std::string::npos) << result.error();
    // No second attempt and no update: neither mends a file that was cut.
    EXPECT_EQ(download_runs(standin), 1);
    for (int i = 1; i <= standin.runs(); ++i) EXPECT_FALSE(has_arg(standin.args(i), "-U"));
    ASSERT_FALSE(events().empty());
    for (const auto& e : events()) EXPECT_NE(e["status"], "completed");
    EXPECT_EQ(events().back()["status"], "failed");
    EXPECT_EQ("Download failed. " + events().back()["message"].get<std::string>(), result.error());
    EXPECT_EQ(events().back()["needsAuth"], false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
    EXPECT_FALSE(ytdlp_check_playback_cache(ctx_, link)->exists);
  }
}

// A copy that a full disk cut in an earlier run, or an entry that is not a
// file of ours, is no cache: the check says so and leaves it, the download
// removes it and fetches the copy again.
TEST_F(Playback, ACachedCopyThatDoesNotReadIsFetchedAgain) {
  const fs::path outside = dir_ / "outside.mp4";
  write_padded_media(outside, media_.h264, 1500000);
  const std::string outside_bytes = read_file(outside);
  const fs::path good_video = dir_ / "good.mp4";
  const fs::path good_sound = dir_ / "good.m4a";
  write_padded_media(good_video, media_.h264, 1200000);
  write_padded_media(good_sound, media_.sound, 20000);
  struct Case {
    const char* what;
    bool audio_only;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a copy cut before its index", false,
       [&](const fs::path& p) { write_cut_media(p, media_.index_last, 2000000); }},
      {"a copy cut after its index", false,
       [&](const fs::path& p) { write_cut_media(p, media_.index_first, 2000000); }},
      {"a sound copy cut before its index", true,
       [&](const fs::path& p) { write_cut_media(p, media_.long_sound, 150000); }},
      {"a link to a copy that plays, elsewhere", false,
       [&](const fs::path& p) { fs::create_symlink(outside, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.events.clear();
    std::error_code ec;
    fs::remove_all(dir_ / "state", ec);
    fs::remove_all(dir_ / "cache", ec);
    const std::string link = "https://www.bilibili.com/video/BVleft00001";
    const fs::path output = c.audio_only ? dir_ / "cache" / "playback_audio" / "BVleft00001.m4a"
                                         : video_copy("BVleft00001");
    fs::create_directories(output.parent_path());
    c.plant(output);

    auto status = ytdlp_check_playback_cache(ctx_, link);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exists) << status->path.value_or("");
    EXPECT_TRUE(fs::exists(fs::symlink_status(output)));  // the check changes nothing

    const fs::path good = c.audio_only ? good_sound : good_video;
    StandIn standin(dir_ / "data", dir_ / "state", kOutArg + "cp '" + good.string() + "' \"$out\"\nexit 0\n");
    auto path = ytdlp_download_for_playback(ctx_, link, std::nullopt, false, c.audio_only);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path), output);
    EXPECT_EQ(download_runs(standin), 1);
    EXPECT_EQ(statuses().front(), "starting 0");
    EXPECT_EQ(statuses().back(), "completed 100");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
    EXPECT_TRUE(read_file(output) == read_file(good));
    EXPECT_TRUE(ytdlp_check_playback_cache(ctx_, link)->exists);
  }
  EXPECT_TRUE(read_file(outside) == outside_bytes);

  // Without an FFprobe that runs nothing can be read back: a copy is then
  // taken on its size, as it always was, and kept.
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  ctx_.tools.settings.search_path = false;
  ctx_.tools.settings.fixed_dirs.clear();
  ctx_.tools.settings.exe_dir = tools;
  const fs::path output = video_copy("BVleft00001");
  write_cut_media(output, media_.index_last, 2000000);
  log_.events.clear();
  EXPECT_TRUE(ytdlp_check_playback_cache(ctx_, "https://www.bilibili.com/video/BVleft00001")->exists);
  auto unread = ytdlp_download_for_playback(ctx_, "https://www.bilibili.com/video/BVleft00001", std::nullopt, false,
                                            false);
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ(statuses(), std::vector<std::string>{"cached 100"});
  EXPECT_EQ(fs::file_size(output), 2000000u);
}

// FFmpeg on a disk that fills under the converted copy: the original stays
// whole and is answered, and another encoder is not tried on a full disk.
TEST_F(Playback, AConversionTheDiskCutKeepsTheOriginal) {
  const fs::path folder = dir_ / "cache" / "playback";
  fs::create_directories(folder);
  const fs::path copy = folder / "BVcutconv1.mp4";
  // Each run's video encoder goes to this list.
  const fs::path encoders = dir_ / "encoders";
  const std::string common =
      "for a in \"$@\"; do out=\"$a\"; done\nenc=''; prev=''\n"
      "for a in \"$@\"; do [ \"$prev\" = -c:v ] && enc=\"$a\"; prev=\"$a\"; done\n"
      "case \"$*\" in *-version*) exec /usr/bin/ffmpeg \"$@\";; esac\n";
  struct Case {
    const char* what;
    std::string ffmpeg;  // the stand-in's script after `common`
    std::string runs;    // the encoders of the conversions
  };
  const Case cases[] = {
      {"libx264, exit 0 over a file cut in half",
       "case \"$*\" in *-encoders*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
       "echo \"$enc\" >> '" + encoders.string() + "'\n/usr/bin/ffmpeg \"$@\" || exit 1\n"
       "truncate -s $(( $(stat -c %s \"$out\") / 2 )) \"$out\"\nexit 0\n",
       "libx264\n"},
      {"a hardware encoder whose trailer the disk refused",
       "case \"$*\" in *-encoders*) echo ' V....D h264_qsv  H.264 (Intel Quick Sync Video)'; exit 0;; esac\n"
       "case \"$*\" in *'-f null'*) exit 0;; esac\n"
       "echo \"$enc\" >> '" + encoders.string() + "'\n"
       "[ \"$enc\" = libx264 ] && exec /usr/bin/ffmpeg \"$@\"\n"
       "head -c 5000 /dev/zero > \"$out\"\n"
       "echo \"Error writing trailer of $out: No space left on device\" >&2\nexit 0\n",
       "h264_qsv\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(encoders, ec);
    fs::remove(copy, ec);
    fs::copy_file(media_.hevc, copy);
    const std::string before = read_file(copy);
    // A program file of its own per case: the encoder chosen is remembered
    // per file.
    use_ffmpeg_standin(dir_ / ("tools" + std::to_string(++n)), common + c.ffmpeg);

    test_support::LogCapture log;
    auto result = ensure_h264_playable(ctx_, copy, "https://x/v", "vid");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, copy);
    EXPECT_TRUE(read_file(copy) == before);
    EXPECT_TRUE(plays(copy));
    EXPECT_EQ(read_file(encoders), c.runs);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);
    if (c.runs == "h264_qsv\n") {
      EXPECT_NE(log.text().find("Transcode failed: FFmpeg could not write its output: No space left on device"),
                std::string::npos)
          << log.text();
    }
  }
}

namespace {

// The length of the top-level MP4 box `type` of `file` (0 without one).
std::size_t box_length(const fs::path& file, std::string_view type) {
  const std::string bytes = read_file(file);
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
    if (length < 8) return 0;
    if (bytes.compare(at + 4, 4, type) == 0) return length;
    at += length;
  }
  return 0;
}

}  // namespace

// Debian's yt-dlp converts a site's MP3 to the sound copy's M4A with FFmpeg.
// When the disk takes every packet but not the index, FFmpeg says "Error
// writing trailer" and exits 0, and so does yt-dlp, over a file that does
// not play.
TEST_F(Playback, ASoundCopyCutByAFullDiskFailsAndGoes) {
  const fs::path talk = dir_ / "talk.mp3";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=300", "-c:a", "libmp3lame", "-b:a", "64k", talk.string()}));
  test_support::StaticHttpServer server;
  server.serve_file("/bilibili.com/BVdisk00001/clip.mp3", talk, "audio/mpeg");
  server.serve_file("/bilibili.com/BVdisk00002/clip.mp3", talk, "audio/mpeg");
  server.start();
  install_real_ytdlp(dir_ / "data");
  const fs::path folder = dir_ / "cache" / "playback_audio";
  test_support::SmallTmpfs disk(folder, 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();

  // The whole copy first, to learn how long it and its index are.
  auto whole = ytdlp_download_for_playback(ctx_, server.url("/bilibili.com/BVdisk00002/clip.mp3"), std::nullopt,
                                           false, true);
  ASSERT_TRUE(whole) << whole.error();
  const std::size_t copy_bytes = fs::file_size(*whole);
  const std::size_t index_bytes = box_length(*whole, "moov");
  ASSERT_GT(index_bytes, 24u << 10);
  fs::remove(*whole);

  // Room for the MP3 and the copy's packets, not for its index.
  disk.leave_free(fs::file_size(talk) + copy_bytes - index_bytes / 2);
  log_.events.clear();
  const std::string link = server.url("/bilibili.com/BVdisk00001/clip.mp3");
  ASSERT_EQ(extract_video_id(link), "BVdisk00001");
  auto path = ytdlp_download_for_playback(ctx_, link, std::nullopt, false, true);
  ASSERT_FALSE(path) << *path;
  EXPECT_EQ(path.error().rfind("Download failed. 下载的文件不完整: the written file is cut: it has no index", 0), 0u)
      << path.error();
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back()["status"], "failed");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != ".filler") left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
  EXPECT_FALSE(ytdlp_check_playback_cache(ctx_, link)->exists);
}
