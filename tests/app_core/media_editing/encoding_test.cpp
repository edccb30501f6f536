// The encoding commands and their helpers: font choice and ASS rewriting,
// filter escaping, the encoder-failure rule, speed filters, output states;
// then burning, compression, the playback copy and the preview frame with
// the real FFmpeg, including a hardware encoder that fails to open.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/ffmpeg_ops/encoding.h"
#include "app_core/ffmpeg_ops/input_paths.h"
#include "app_core/ffmpeg_ops/subtitle_fonts.h"
#include "app_core/lib/dispatch.h"
#include "runtime/log.h"
#include "shell/headless.h"
#include "support/generated_media.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/shared_folder.h"
#include "support/folder_renamer.h"
#include "support/headless_dispatch.h"
#include "support/link_swapper.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

namespace fs = std::filesystem;
using namespace app_core::ffmpeg_ops;
using Json = nlohmann::ordered_json;
using test_support::make_media;
using test_support::read_file;
using test_support::write_file;

TEST(SubtitleFonts, ChoiceByNameThenLanguage) {
  struct Case {
    std::optional<std::string> name, language;
    const char* font;
  } cases[] = {
      {"Roboto", std::nullopt, "Roboto-Regular"},
      {"jf open 粉圓 2.1", std::nullopt, "jf-openhuninn-2.1"},
      {"思源黑体", "ja", "NotoSansSC-Regular"},
      {"roboto", "ja", "NotoSansJP-Regular"},
      {std::nullopt, "ko", "NotoSansKR-Regular"},
      {std::nullopt, "en", "Roboto-Regular"},
      {std::nullopt, "zh", "NotoSansSC-Regular"},
      {std::nullopt, "en-US", "NotoSansSC-Regular"},
      {std::nullopt, "JA", "NotoSansSC-Regular"},
      {std::nullopt, std::nullopt, "NotoSansSC-Regular"},
  };
  for (const auto& c : cases) {
    BurnSubtitlesOptions o;
    o.font_name = c.name;
    o.language = c.language;
    auto f = resolve_subtitle_font(o);
    EXPECT_EQ(f.name, c.font);
    EXPECT_EQ(f.file, std::string(c.font) + ".ttf");
  }
}

TEST(SubtitleFonts, StyleLinesTakeTheChosenFont) {
  const std::string f = "NotoSansSC-Regular";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Style: Default,Arial,20,1", "Style: Default,NotoSansSC-Regular,20,1"},
      {"Style: Default, Arial, 20", "Style: Default,NotoSansSC-Regular, 20"},
      {"  STYLE: Main,思源黑体 JP,30", "  STYLE: Main,思源黑体 JP,30"},
      {"Style: Main,notosanssc-regular,30", "Style: Main,NotoSansSC-Regular,30"},
      {"Style: Default,Arial", "Style: Default,Arial"},
      {"Format: Name, Fontname, Fontsize", "Format: Name, Fontname, Fontsize"},
      {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_ass_style_line(c.in, f), c.out) << c.in;

  test_support::TempDir dir;
  write_file(dir / "a.ass", "[V4+ Styles]\r\nStyle: Default,Arial,20\r\n");
  auto copy = preprocess_ass_file((dir / "a.ass").string(), f);
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_file(*copy), "[V4+ Styles]\nStyle: Default,NotoSansSC-Regular,20");
  fs::remove(*copy);
  write_file(dir / "empty.ass", "");
  copy = preprocess_ass_file((dir / "empty.ass").string(), f);
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_file(*copy), "");
  fs::remove(*copy);
  write_file(dir / "bad.ass", "Style: \xff\xfe");
  EXPECT_EQ(preprocess_ass_file((dir / "bad.ass").string(), f).error().rfind("无法读取 ASS 文件内容: ", 0), 0u);
  EXPECT_EQ(preprocess_ass_file((dir / "none.ass").string(), f).error().rfind("无法打开 ASS 文件: ", 0), 0u);
}

using test_support::ScopedFileSizeLimit;

TEST(SubtitleFonts, AssPreparationFailuresCarryTheSystemErrorAndTheCopyIsNamedByAUuid) {
  test_support::TempDir dir;
  write_file(dir / "a.ass", "Style: Default,Arial,20\n");
  fs::create_directory(dir / "folder.ass");
  ASSERT_EQ(::mkfifo((dir / "fifo.ass").c_str(), 0600), 0);  // no writer: an open would wait
  struct Case {
    const char* name;
    fs::path ass;
    bool limit_writes;
    const char* error;  // empty: the copy is made
  } cases[] = {
      {"missing file", dir / "none.ass", false, "无法打开 ASS 文件: No such file or directory (os error 2)"},
      {"a folder", dir / "folder.ass", false, "无法读取 ASS 文件内容: Is a directory (os error 21)"},
      {"a FIFO", dir / "fifo.ass", false, "无法打开 ASS 文件: Not a regular file"},
      {"copy cannot be written", dir / "a.ass", true, "无法写入临时 ASS 文件: File too large (os error 27)"},
      {"copy made", dir / "a.ass", false, ""},
  };
  test_support::TempDir tmp;
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Result<std::string> copy = runtime::Err("not run");
    {
      std::optional<ScopedFileSizeLimit> limit;
      if (c.limit_writes) limit.emplace(1);
      copy = preprocess_ass_file(c.ass.string(), "NotoSansSC-Regular");
    }
    if (*c.error) {
      ASSERT_FALSE(copy);
      EXPECT_EQ(copy.error(), c.error);
      EXPECT_TRUE(fs::is_empty(tmp.path())) << "no copy, not even a cut-off one";
      continue;
    }
    ASSERT_TRUE(copy) << copy.error();
    const std::string name = fs::path(*copy).filename().string();
    EXPECT_EQ(fs::path(*copy).parent_path(), tmp.path());
    ASSERT_EQ(name.size(), 3u + 32u + 4u) << name;
    EXPECT_TRUE(name.starts_with("sub") && name.ends_with(".ass")) << name;
    const std::string hex = name.substr(3, 32);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(hex[12], '4') << "version 4: " << name;
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << "variant: " << name;
    fs::remove(*copy);
  }
}

TEST(SubtitleFonts, FilterTextsEscapeEveryPathAndPlaceTheOffset) {
  // A file name built to end the option and add a filter of its own.
  const std::string nasty = "/t/a'b:c,drawbox=t=fill[x];y\\z.ass";
  EXPECT_EQ(escape_filter_option(nasty), "/t/a\\'b\\:c,drawbox=t=fill[x];y\\\\z.ass");
  EXPECT_EQ(escape_filter_in_graph("ass=filename=" + escape_filter_option(nasty)),
            "ass=filename=/t/a\\\\\\'b\\\\:c\\,drawbox=t=fill\\[x\\]\\;y\\\\\\\\z.ass");
  EXPECT_EQ(build_preview_subtitle_filter("/t/s.ass", "/f", std::nullopt), "ass=filename=/t/s.ass:fontsdir=/f");
  EXPECT_EQ(build_preview_subtitle_filter("/t/s.ass", "/f", 0.04), "ass=filename=/t/s.ass:fontsdir=/f");
  EXPECT_EQ(build_preview_subtitle_filter("/t/s.ass", "/f", 0.041),
            "setpts=PTS+0.041/TB,ass=filename=/t/s.ass:fontsdir=/f");
  EXPECT_EQ(build_preview_subtitle_filter("/t/s.ass", "/f", 2.0).substr(0, 20), "setpts=PTS+2.000/TB,");
}

TEST(EncodingRules, EncoderFailureMarkersAndSpeedFilters) {
  // Lines FFmpeg writes when an encoder cannot be found or opened, and what
  // hardware encoders say when their device is missing.
  for (const char* yes : {"Error while opening encoder for output stream", "Unknown encoder 'x'",
                          "Compressed output is empty (encoder h264_nvenc produced 0 bytes)",
                          "FFmpeg error: Input #0, mov\n[h264_nvenc @ 0x55a6b4659240] Cannot load libcuda.so.1\n"
                          "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0\n",
                          "[h264_vaapi @ 0x5600] No usable encoding profile found.",
                          "[h264_qsv @ 0x1] Error initializing an internal MFX session: unsupported (-3)"}) {
    EXPECT_TRUE(is_encoder_failure(yes)) << yes;
  }
  // The banner, a file's metadata and the stream mapping name encoders and
  // codecs in every report; a failure elsewhere must not cost a second pass.
  for (const char* no : {"ENCODER", "Codec", "Video file check failed: gone", "",
                         "ffmpeg version 5.1 Copyright\n  configuration: --enable-libcodec2 --enable-nvenc --enable-vaapi\n"
                         "  libavcodec     59. 37.100 / 59. 37.100\n",
                         "    encoder         : Lavf59.27.100\n      handler_name    : VideoHandler\n",
                         "  Stream #0:0 -> #0:0 (h264 (native) -> h264 (h264_nvenc))\n",
                         "[Parsed_subtitles_0 @ 0x5643] Unable to open bad.srt\nConversion failed!\n",
                         "[ipod @ 0x5600] Could not find tag for codec mp3 in stream #0, codec not currently supported"}) {
    EXPECT_FALSE(is_encoder_failure(no)) << no;
  }

  struct Case {
    double speed;
    const char *video, *audio;
  } cases[] = {{1.5, "setpts=PTS/1.5", "atempo=1.5"},         {2, "setpts=PTS/2", "atempo=2"},
               {2.5, "setpts=PTS/2.5", "atempo=2.0,atempo=1.25"}, {3, "setpts=PTS/3", "atempo=2.0,atempo=1.5"},
               {4, "setpts=PTS/4", "atempo=2.0,atempo=2"},   {8, "setpts=PTS/8", "atempo=2.0,atempo=2.0,atempo=2"}};
  for (const auto& c : cases) EXPECT_EQ(speed_filters(c.speed), std::make_pair(std::string(c.video), std::string(c.audio)));
}

TEST(InputPaths, RepairsStatesAndCacheKeys) {
  test_support::TempDir dir;
  write_file(dir / "v.mp4", "x");
  const std::string v = (dir / "v.mp4").string();
  EXPECT_TRUE(check_file_accessible(v));
  EXPECT_TRUE(check_file_accessible("\"" + v + "\""));  // pasted with quotes
  EXPECT_TRUE(check_file_accessible(dir.path().string()));
  auto gone = check_file_accessible("\"");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "File not accessible (No such file or directory (os error 2)): \"");

  // Replacing from a source that is not there: the delete step's error, in
  // the system's words with its number.
  auto replaced = replace_file(dir / "no-source.mp4", dir / "no-target.mp4");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(replace_failure_message(replaced, "/tmp/new.mp4").error(),
            "新成片已经烧好，但原来的文件正在被打开，替换不了（No such file or directory (os error 2)）。新文件在：/tmp/new.mp4");

  EXPECT_EQ(probe_output_file_state((dir / "none.mp4").string()), "missing");
  EXPECT_EQ(probe_output_file_state(v), "present");
  EXPECT_EQ(probe_output_file_state(dir.path().string()), "present");
  int fd = ::open(v.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // a player that keeps others out
  EXPECT_EQ(probe_output_file_state(v), "busy");
  ::close(fd);

  std::string key = playback_cache_key(v);
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(playback_cache_key(v), key);
  write_file(dir / "v.mp4", "longer now");
  EXPECT_NE(playback_cache_key(v), key);
}

namespace {

class Encoding : public test_support::HeadlessDispatchTest {
 protected:
  Encoding() : HeadlessDispatchTest("velmora-encoding-home") {}
  static void SetUpTestSuite() {
    media_ = new test_support::TempDir("velmora-encoding");
    auto m = [](const char* n) { return (media_->path() / n).string(); };
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=2", "-f", "lavfi", "-i",
                            "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-shortest", m("black.mp4")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=3", "-f", "lavfi", "-i",
                            "sine=duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "5", "-c:a", "aac",
                            "-shortest", m("detailed.mp4")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=1.5", "-c:a", "libmp3lame", m("talk.mp3")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "color=c=blue:s=64x64", "-frames:v", "1", m("cover.png")}));
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    ::unsetenv("VELM_FFMPEG_PATH");
    HeadlessDispatchTest::SetUp();
  }
  void TearDown() override { ::unsetenv("VELM_FFMPEG_PATH"); }

  fs::path work(const char* name) {
    fs::path p = home_.path() / "work" / name;
    fs::create_directories(p.parent_path());
    fs::copy_file(media_->path() / name, p, fs::copy_options::overwrite_existing);
    return p;
  }
  // Pixels brighter than 128 in the bottom third of the frame at `t`.
  static long bright_pixels_low(const std::string& path, double t) {
    auto run = test_support::run_program({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(t), "-i", path,
                                          "-frames:v", "1", "-vf", "scale=320:240", "-f", "rawvideo", "-pix_fmt",
                                          "gray", "-"});
    long n = 0;
    for (std::size_t i = 320 * 160; i < run.out.size(); ++i) n += static_cast<unsigned char>(run.out[i]) > 128;
    return n;
  }

  static test_support::TempDir* media_;
};
test_support::TempDir* Encoding::media_ = nullptr;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(Encoding, BurnedSubtitlesAreVisibleAndPathsCannotInjectFilters) {
  fs::path video = work("black.mp4");
  // A subtitle whose name would end the filter option and add one of its own.
  fs::path srt = video.parent_path() / "x',drawbox=c=white:t=fill[a];y.srt";
  write_file(srt, "1\n00:00:00,000 --> 00:00:02,000\nHELLO 你好\n");
  Json options = {{"isAudio", false}, {"fontSize", 40}};
  auto r = call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", srt.string()},
                                   {"outputPath", (video.parent_path() / "burned.mp4").string()}, {"options", options}});
  ASSERT_EQ(r["ok"], (video.parent_path() / "burned.mp4").string()) << r.dump();
  long before = bright_pixels_low(video.string(), 1.0), after = bright_pixels_low(r["ok"], 1.0);
  EXPECT_EQ(before, 0);
  EXPECT_GT(after, 200);          // the text is there
  EXPECT_LT(after, 320 * 80 / 2); // and no filled box was drawn

  // An existing output is kept unless asked to overwrite.
  write_file(video.parent_path() / "kept.mp4", "mine");
  auto kept = call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", srt.string()},
                                      {"outputPath", (video.parent_path() / "kept.mp4").string()}, {"options", options}});
  EXPECT_EQ(read_file(video.parent_path() / "kept.mp4"), "mine") << kept.dump();
  options["overwrite"] = true;
  auto replaced = call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", srt.string()},
                                          {"outputPath", (video.parent_path() / "kept.mp4").string()}, {"options", options}});
  ASSERT_TRUE(replaced.contains("ok")) << replaced.dump();
  EXPECT_GT(fs::file_size(video.parent_path() / "kept.mp4"), 1000u);
  for (const auto& n : names_in(video.parent_path())) EXPECT_EQ(n.find("partial"), std::string::npos) << n;

  // An output folder that cannot be made: the system's words and number.
  auto blocked = call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", srt.string()},
                                         {"outputPath", (video.parent_path() / "kept.mp4" / "in" / "out.mp4").string()},
                                         {"options", options}});
  EXPECT_EQ(blocked, (Json{{"error", "无法创建输出目录: Not a directory (os error 20)"}}));
}

// What a burn logs of its font search and its command: a font in the
// resource folder is found there; without one, the working folder is tried
// and its absence logged before the system font stands in.
TEST_F(Encoding, BurnLogsEachFontPlaceAndTheCommandDetails) {
  fs::path video = work("black.mp4");
  fs::path srt = video.parent_path() / "log.srt";
  write_file(srt, "1\n00:00:00,000 --> 00:00:02,000\nLOG\n");
  const fs::path bundled = home_.path() / "resources" / "resources" / "fonts" / "NotoSansSC-Regular.ttf";
  const auto log = home_.path() / "burn.log";
  const struct {
    bool shipped;
    std::vector<std::string> lines;
  } cases[] = {
      {true,
       {"INFO app_core::ffmpeg_ops] Trying bundled font path: " + bundled.string(),
        "INFO app_core::ffmpeg_ops] Found bundled font at: " + bundled.string()}},
      {false,
       {"INFO app_core::ffmpeg_ops] Trying bundled font path: " + bundled.string(),
        "INFO app_core::ffmpeg_ops] Current directory: " + fs::current_path().string(),
        "INFO app_core::ffmpeg_ops] Trying development font path: " +
            (fs::current_path() / "resources" / "fonts" / "NotoSansSC-Regular.ttf").string(),
        "ERROR app_core::ffmpeg_ops] Font file not found in development path: " +
            (fs::current_path() / "resources" / "fonts" / "NotoSansSC-Regular.ttf").string()}},
  };
  for (const auto& c : cases) {
    if (c.shipped) {
      fs::create_directories(bundled.parent_path());
      fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", bundled, fs::copy_options::overwrite_existing);
    } else {
      fs::remove(bundled);
    }
    const fs::path out = video.parent_path() / (c.shipped ? "shipped.mp4" : "stand-in.mp4");
    logging::reset_logger_for_tests();
    ASSERT_TRUE(logging::install_file_logger(log.string(), logging::Filter::parse("info")));
    auto r = call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", srt.string()},
                                     {"outputPath", out.string()}, {"options", {{"isAudio", false}, {"videoSize", "320x240"}}}});
    logging::reset_logger_for_tests();
    ASSERT_EQ(r["ok"], out.string()) << r.dump();
    const std::string text = read_file(log);
    fs::remove(log);
    std::vector<std::string> expected = c.lines;
    for (const std::string& line : {
             std::string("INFO app_core::ffmpeg_ops] Windows subtitle burning command details:"),
             "INFO app_core::ffmpeg_ops] - Video path: " + video.string(),
             "INFO app_core::ffmpeg_ops] - Subtitle path: " + srt.string(),
             "INFO app_core::ffmpeg_ops] - Processed subtitle path (input to filter format): " + srt.string(),
             std::string("INFO app_core::ffmpeg_ops] - Font directory (input to filter format): "),
             // FFmpeg writes through the private folder's descriptor.
             "INFO app_core::ffmpeg_ops] - Output path: /proc/" + std::to_string(::getpid()) + "/fd/",
             std::string("INFO app_core::ffmpeg_ops] - Target video size: 320x240"),
             "INFO app_core::ffmpeg_ops] Formatted output path (Windows): " + out.string(),
         })
      expected.push_back(line);
    for (const auto& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
}

// Run from a shared folder where "resources/fonts" holds a font: it is used
// only when no other user can have put it there or change it before FFmpeg
// reads it. Another user's folder, or the user's own in a folder others may
// rename it in, is passed over for the system's font, by the burn and by
// the preview's lookup alike.
TEST_F(Encoding, AFontFolderAnotherUserCouldChangeIsNeverHandedToFfmpeg) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const fs::path system_font = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  if (!fs::exists(system_font)) GTEST_SKIP() << "no system CJK font to stand in";
  fs::path video = work("black.mp4");
  fs::path srt = video.parent_path() / "font.srt";
  write_file(srt, "1\n00:00:00,000 --> 00:00:02,000\nFONT 字\n");
  const auto log = home_.path() / "font.log";
  const fs::path before = fs::current_path();
  const app_core::ffmpeg_ops::SubtitleFont font{"NotoSansSC-Regular", "NotoSansSC-Regular.ttf"};
  const struct {
    test_support::SharedKind kind;
    bool theirs;
    bool used;
  } cases[] = {
      {test_support::kSharedKinds[0], true, false},  {test_support::kSharedKinds[1], true, false},
      {test_support::kSharedKinds[2], true, false},  {test_support::kSharedKinds[0], false, false},
      {test_support::kSharedKinds[1], false, true},  {test_support::kSharedKinds[2], false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name) + (c.theirs ? ", their font" : ", the user's font"));
    test_support::SharedFolder shared(c.kind);
    const fs::path planted = shared / "resources" / "fonts" / font.file;
    if (c.theirs) {
      ASSERT_TRUE(test_support::other_user_plants(shared.offer(dejavu), planted));
    } else {
      fs::create_directories(planted.parent_path());
      fs::permissions(shared / "resources", fs::perms(0755));
      fs::permissions(planted.parent_path(), fs::perms(0755));
      fs::copy_file(dejavu, planted);
    }
    fs::current_path(shared.path());
    auto found = app_core::ffmpeg_ops::resolve_fonts_dir(headless_->app(), font);
    logging::reset_logger_for_tests();
    ASSERT_TRUE(logging::install_file_logger(log.string(), logging::Filter::parse("info")));
    auto r = call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", srt.string()},
                                     {"outputPath", (video.parent_path() / "font.mp4").string()},
                                     {"options", {{"isAudio", false}, {"overwrite", true}}}});
    logging::reset_logger_for_tests();
    fs::current_path(before);
    const std::string text = read_file(log);
    fs::remove(log);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(found->file, c.used ? planted : system_font);
    EXPECT_EQ(text.find("Found development font at: " + planted.string()) != std::string::npos, c.used) << text;
    if (!c.used) {
      EXPECT_NE(text.find("Font not used, another user could change it: " + shared.path().string()), std::string::npos)
          << text;
      EXPECT_EQ(text.find("Font directory (input to filter format): " + shared.path().string()), std::string::npos)
          << text;
    }
  }
}

// A temporary folder whose name is no text: the ASS copies cannot be named
// for FFmpeg's filter, and each step says so.
TEST_F(Encoding, TemporaryFolderThatIsNoTextIsReportedByEachStep) {
  fs::path video = work("black.mp4");
  const fs::path odd = home_.path() / "tmp-\xff";
  fs::create_directories(odd);
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", odd.c_str(), 1);
  write_file(video.parent_path() / "a.ass", "[Script Info]\n");
  auto copy = preprocess_ass_file((video.parent_path() / "a.ass").string(), "NotoSansSC-Regular");
  auto preview = call("generate_subtitle_preview_frame", {{"videoPath", video.string()}, {"assContent", "[Script Info]\n"},
                                                          {"timestampSec", 0.5}, {"options", {{"isAudio", false}}}});
  if (before) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "无法创建临时文件路径");
  EXPECT_EQ(preview, (Json{{"error", "bad raw ASS path"}}));
  // Nothing was left in it.
  EXPECT_TRUE(fs::is_empty(odd));
}

// The SRT companion of an ASS burn that FFmpeg cannot make: its whole
// report is logged, and the burn goes on without a companion.
TEST_F(Encoding, FailedSrtCompanionLogsFfmpegsWholeReport) {
  fs::path video = work("black.mp4");
  fs::path ass = video.parent_path() / "noise.ass";
  write_file(ass, "not subtitles at all\n");
  test_support::LogCapture log;
  call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", ass.string()},
                          {"outputPath", (video.parent_path() / "noise.mp4").string()},
                          {"options", {{"isAudio", false}}}});
  const std::string text = log.text();
  const auto at = text.find("ERROR app_core::ffmpeg_ops] 生成SRT字幕失败: ffmpeg version ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(ass.string() + ": Invalid data found when processing input", at), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(video.parent_path() / "noise.srt"));
}

TEST_F(Encoding, AssBurnKeepsTheUsersSrtAndAudioWithCoverEndsWithTheAudio) {
  fs::path video = work("black.mp4");
  fs::path ass = video.parent_path() / "ep.ass";
  write_file(ass,
             "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
             "Format: Name, Fontname, Fontsize, PrimaryColour, Alignment\n"
             "Style: Default,Arial,30,&H00FFFFFF,2\n\n[Events]\n"
             "Format: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.00,0:00:02.00,Default,ASS 字幕\n");
  write_file(video.parent_path() / "ep.srt", "the user's own");
  auto r = call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", ass.string()},
                                   {"outputPath", (video.parent_path() / "ass.mp4").string()},
                                   {"options", {{"isAudio", false}}}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_GT(bright_pixels_low(r["ok"], 1.0), 100);
  EXPECT_EQ(read_file(video.parent_path() / "ep.srt"), "the user's own");

  fs::path audio = work("talk.mp3"), cover = work("cover.png");
  fs::path srt = video.parent_path() / "talk.srt";
  write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nHI\n");
  auto a = call("burn_subtitles", {{"videoPath", audio.string()}, {"subtitlePath", srt.string()},
                                   {"outputPath", (video.parent_path() / "talk.mp4").string()},
                                   {"options", {{"isAudio", true}, {"cover", cover.string()}, {"videoSize", "320x240"}}}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_NEAR(test_support::media_duration(a["ok"]).value_or(0), 1.5, 0.3);
}

TEST_F(Encoding, CompressionSettingsAndAHardwareEncoderThatFailsToOpen) {
  fs::path video = work("detailed.mp4");
  auto r = call("compress_video", {{"videoPath", video.string()}, {"outputPath", "small.mp4"}, {"onlyCompress", true}});
  ASSERT_EQ(r["ok"], (video.parent_path() / "small.mp4").string()) << r.dump();
  EXPECT_LT(fs::file_size(r["ok"].get<std::string>()), fs::file_size(video) / 2);
  auto fast = call("compress_video", {{"videoPath", video.string()}, {"outputPath", "fast.mp4"},
                                      {"onlyCompress", false}, {"speed", 2}});
  ASSERT_TRUE(fast.contains("ok")) << fast.dump();
  const auto doc = test_support::probe(fast["ok"]);
  EXPECT_EQ(doc["streams"][0]["r_frame_rate"], "1/1");  // one picture a second
  EXPECT_NEAR(std::stod(doc["streams"][1]["duration"].get<std::string>()), 1.5, 0.1);  // the sound twice as fast
  EXPECT_EQ(call("compress_video", {{"videoPath", video.string()}, {"outputPath", "../up.mp4"}, {"onlyCompress", true}}),
            (Json{{"error", "Invalid output path"}}));

  // An FFmpeg whose Quick Sync encoder passes the trial but cannot open for
  // real, leaving a broken file behind: the software run must replace it.
  fs::path fake = home_.path() / "bin" / "ffmpeg";
  write_file(fake,
             "#!/bin/sh\n"
             "for a in \"$@\"; do [ \"$a\" = -encoders ] && { /usr/bin/ffmpeg \"$@\" | grep -v nvenc; exit 0; }; done\n"
             "case \" $* \" in *\" h264_qsv \"*)\n"
             "  case \" $* \" in *\" lavfi \"*) exit 0;; esac\n"
             "  for last; do :; done; echo broken > \"$last\"; touch \"$(dirname \"$0\")/qsv-failed\"\n"
             "  echo 'Error while opening encoder for output stream #0:0' >&2; exit 1;;\n"
             "esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  auto fb = call("compress_video", {{"videoPath", video.string()}, {"outputPath", "fallback.mp4"}, {"onlyCompress", true}});
  ASSERT_TRUE(fb.contains("ok")) << fb.dump();
  EXPECT_TRUE(fs::exists(fake.parent_path() / "qsv-failed"));  // the hardware run was tried first
  EXPECT_EQ(test_support::probe(fb["ok"])["streams"][0]["codec_name"], "h264");
  for (const auto& n : names_in(video.parent_path())) EXPECT_EQ(n.find("partial"), std::string::npos) << n;
}

// Sound without a cover has no picture to draw subtitles into: the burn is
// refused before FFmpeg runs, whether the caller said `isAudio` or not,
// instead of answering with a file that holds the sound alone.
TEST_F(Encoding, BurningIntoSoundWithoutACoverIsRefused) {
  fs::path audio = work("talk.mp3");
  fs::path srt = audio.parent_path() / "talk.srt";
  write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nHI\n");
  struct Case {
    Json options;
    const char* error;
  } cases[] = {
      {{{"isAudio", true}}, "Cannot burn subtitles into audio without a picture: give a cover image (cover)"},
      {{{"isAudio", false}}, "Cannot burn subtitles: the file has no picture"},
  };
  for (const auto& c : cases) {
    auto r = call("burn_subtitles", {{"videoPath", audio.string()}, {"subtitlePath", srt.string()},
                                     {"outputPath", (audio.parent_path() / "talk.mp4").string()},
                                     {"options", c.options}});
    EXPECT_EQ(r, (Json{{"error", c.error}})) << c.options.dump();
    EXPECT_FALSE(fs::exists(audio.parent_path() / "talk.mp4"));
  }
}

// An output path that is a folder: FFmpeg runs once, and the answer names
// the write that failed, not the encoder (whose fallback would run FFmpeg
// a second time for nothing).
TEST_F(Encoding, CompressionOntoAFolderNamesTheWriteAndRunsOnce) {
  fs::path video = work("black.mp4");
  fs::create_directory(video.parent_path() / "taken.mp4");
  fs::path fake = home_.path() / "bin" / "ffmpeg";
  write_file(fake, "#!/bin/sh\ncase \" $* \" in *\" -progress \"*) echo run >> \"$(dirname \"$0\")/runs\";; esac\n"
                   "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  auto r = call("compress_video", {{"videoPath", video.string()}, {"outputPath", "taken.mp4"}, {"onlyCompress", true}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"], "Could not write the compressed file " + logging::quoted((video.parent_path() / "taken.mp4").string()) +
                            ": Is a directory (os error 21)");
  EXPECT_EQ(test_support::read_file(fake.parent_path() / "runs"), "run\n");
  EXPECT_TRUE(fs::is_empty(video.parent_path() / "taken.mp4"));
  for (const auto& n : names_in(video.parent_path())) EXPECT_EQ(n.find("partial"), std::string::npos) << n;
}

// A subtitle file FFmpeg cannot read is no encoder failure: the burn makes
// one pass of the runner, not a second one with libx264, and its error is
// FFmpeg's whole report, which ends with what failed.
TEST_F(Encoding, BadSubtitleFileCostsOnePassAndNamesTheCause) {
  fs::path video = work("black.mp4");
  fs::path srt = video.parent_path() / "bad.srt";
  write_file(srt, "\x01\x02 this is no subtitle file \xff\xfe\n");
  // The real FFmpeg behind a wrapper that counts the burn's runs.
  fs::path fake = home_.path() / "bin" / "ffmpeg";
  write_file(fake, "#!/bin/sh\ncase \" $* \" in *\" -vf \"*) echo run >> \"$(dirname \"$0\")/runs\";; esac\n"
                   "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  auto r = call("burn_subtitles", {{"videoPath", video.string()}, {"subtitlePath", srt.string()},
                                   {"outputPath", (video.parent_path() / "never.mp4").string()},
                                   {"options", {{"isAudio", false}}}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  const std::string error = r["error"];
  // One pass of the runner: its hidden attempt and its two tool-program attempts.
  EXPECT_EQ(test_support::read_file(fake.parent_path() / "runs"), "run\nrun\nrun\n");
  EXPECT_TRUE(error.starts_with("FFmpeg执行失败: FFmpeg error: ffmpeg version ")) << error;
  EXPECT_NE(error.find("subtitles"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("Conversion failed!\n")) << error;
  EXPECT_FALSE(fs::exists(video.parent_path() / "never.mp4"));
}

TEST_F(Encoding, PlaybackCopyIsCachedAndNeedsAPicture) {
  fs::path video = work("black.mp4");
  auto r = call("transcode_video", {{"videoPath", video.string()}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  fs::path copy = r["ok"].get<std::string>();
  EXPECT_EQ(copy.parent_path().filename(), "transcode");
  EXPECT_EQ(copy.stem().string().size(), 16u);
  auto again = call("transcode_video", {{"videoPath", video.string()}});
  EXPECT_EQ(again["ok"], r["ok"]);
  auto audio = call("transcode_video", {{"videoPath", work("talk.mp3").string()}});
  ASSERT_TRUE(audio.contains("error")) << audio.dump();
  for (const auto& n : names_in(copy.parent_path())) EXPECT_EQ(n.find("partial"), std::string::npos) << n;
}

// A cache root the user chose in a shared folder, where another user made
// "transcode" first and put a playable copy of theirs under the name the
// video's copy gets: theirs is never answered, and the user's copy is made
// in a private folder beside theirs.
TEST_F(Encoding, AnotherUsersTranscodeFolderInASharedCacheIsNeverUsed) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  fs::path video = work("black.mp4");
  const std::string key = app_core::ffmpeg_ops::playback_cache_key(video.string());
  for (const auto& c : test_support::kSharedCases) {
    SCOPED_TRACE(c.name());
    test_support::ScopedUmask umask(c.umask);
    test_support::SharedFolder shared(c.kind);
    write_file(*headless_->app().path().app_data_dir() / "cache_config.json",
               Json({{"custom_cache_dir", shared.path().string()}}).dump());
    const fs::path planted = shared / "transcode" / (key + ".mp4");
    ASSERT_TRUE(test_support::other_user_plants(shared.offer(media_->path() / "black.mp4"), planted));
    auto r = call("transcode_video", {{"videoPath", video.string()}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const fs::path copy = r["ok"].get<std::string>();
    EXPECT_EQ(copy, shared / "transcode.2" / (key + ".mp4"));
    EXPECT_EQ(test_support::owner_of(copy), static_cast<long>(::geteuid()));
    EXPECT_EQ(names_in(shared / "transcode"), std::vector<std::string>{key + ".mp4"});
    EXPECT_EQ(call("transcode_video", {{"videoPath", video.string()}})["ok"], r["ok"]);
  }
  fs::remove(*headless_->app().path().app_data_dir() / "cache_config.json");
}

// The preview frame made with a temporary folder every user may write (not
// sticky): the other user swaps a link to a private file of the user's in
// at every file that appears there, and renames every private folder of
// the program's away as FFmpeg starts. The user's file is never written;
// the frame is a picture of ours alone in a private folder.
TEST_F(Encoding, APreviewFrameInATemporaryFolderEveryUserMayWriteIsNeverWrittenThrough) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  fs::path video = work("black.mp4");
  test_support::PassableDir shared;
  const fs::path tmp = shared / "tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 0777);
  const fs::path victim = home_.path() / "precious.txt";
  test_support::write_file(victim, "the user's own words");
  ::chmod(victim.c_str(), 0600);
  test_support::LinkSwapper swapper(tmp, victim);
  ASSERT_TRUE(swapper.watching());
  const fs::path fake = home_.path() / "bin" / "ffmpeg";
  test_support::write_file(fake, "#!/bin/bash\nout=\"${@: -1}\"\n" +
                                     test_support::rename_work_folders_away(tmp, victim, {"\"${out##*/}\""}) +
                                     "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  Json answer;
  {
    test_support::ScopedEnv tmpdir("TMPDIR", tmp.string());
    const std::string ass =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, Alignment\nStyle: Default,Arial,40,&H00FFFFFF,2\n\n"
        "[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.00,0:00:05.00,Default,PREVIEW\n";
    answer = call("generate_subtitle_preview_frame", {{"videoPath", video.string()}, {"assContent", ass},
                                                      {"timestampSec", 0.5}, {"options", {{"isAudio", false}}}});
  }
  EXPECT_TRUE(test_support::read_file(victim) == "the user's own words") << "the user's file was written";
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const fs::path png = answer["ok"].get<std::string>();
  struct stat st {};
  ASSERT_EQ(::lstat(png.c_str(), &st), 0) << png;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(test_support::read_file(png).substr(1, 3), "PNG");
  EXPECT_EQ(test_support::mode_of(png.parent_path().string()), 0700u);
  EXPECT_GT(bright_pixels_low(png.string(), 0), 100);
}

// Each preview's folder stays while the page may still load it, and later
// previews push the older ones out: a slider dragged over a video leaves
// no trail of frames in the temporary folder.
TEST_F(Encoding, PreviewFramesArePushedOutByLaterOnes) {
  fs::path video = work("black.mp4");
  const std::string ass =
      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Arial,40\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.00,0:00:05.00,Default,FRAME\n";
  Json args = {{"videoPath", video.string()}, {"assContent", ass}, {"timestampSec", 1}, {"options", {{"isAudio", false}}}};
  std::vector<fs::path> frames;
  for (int i = 0; i < 7; ++i) {
    auto answer = call("generate_subtitle_preview_frame", args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    frames.emplace_back(answer["ok"].get<std::string>());
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]);
    EXPECT_EQ(fs::exists(frames[i]), i >= 3);
    EXPECT_EQ(fs::exists(frames[i].parent_path()), i >= 3);
  }
}

TEST_F(Encoding, PreviewFrameShowsTheSubtitleAndOutputStates) {
  fs::path video = work("black.mp4");
  const std::string ass =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, Alignment\nStyle: Default,Arial,40,&H00FFFFFF,2\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.00,0:00:05.00,Default,PREVIEW\n";
  Json args = {{"videoPath", video.string()}, {"assContent", ass}, {"timestampSec", 1}, {"options", {{"isAudio", false}}}};
  auto a = call("generate_subtitle_preview_frame", args);
  auto b = call("generate_subtitle_preview_frame", args);
  ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a.dump() << b.dump();
  EXPECT_NE(a["ok"], b["ok"]);
  EXPECT_GT(bright_pixels_low(a["ok"], 0), 100);
  // Each frame lies alone in a private folder of its own.
  for (const Json* frame : {&a, &b}) {
    const fs::path png = (*frame)["ok"].get<std::string>();
    EXPECT_EQ(png.filename(), "preview.png");
    EXPECT_EQ(test_support::mode_of(png.parent_path().string()), 0700u);
    EXPECT_EQ(names_in(png.parent_path()).size(), 1u);
    fs::remove_all(png.parent_path());
  }
  args["videoPath"] = (video.parent_path() / "none.mp4").string();
  auto bad = call("generate_subtitle_preview_frame", args);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("ffmpeg preview failed: ", 0), 0u) << bad.dump();
  // Its 400 characters name the cause instead of FFmpeg's banner.
  EXPECT_NE(bad["error"].get<std::string>().find("No such file or directory"), std::string::npos) << bad.dump();
  EXPECT_EQ(bad["error"].get<std::string>().find("configuration:"), std::string::npos) << bad.dump();

  // Past the end of the video: with subtitles that cannot be read the error
  // ends with FFmpeg's own cause, none of libass's report of its fonts; with
  // good subtitles FFmpeg ends well without a picture, and the answer is an
  // error naming the video's length, never the path of an empty file.
  const auto length = test_support::media_duration(video.string());
  ASSERT_TRUE(length);
  struct PastTheEnd {
    const char* what;
    std::string ass;
    std::string cause;  // the error ends with it (after its last line feed)
  } cases[] = {
      {"unreadable subtitles", "this is not a subtitle file\n", "Conversion failed!"},
      {"good subtitles", ass, ""},
  };
  args["videoPath"] = video.string();
  args["timestampSec"] = 99;
  // A temporary folder of this test's own, to see that nothing stays in it.
  const fs::path tmp = video.parent_path() / "tmp";
  fs::create_directories(tmp);
  const char* old_tmp = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmp = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    args["assContent"] = c.ass;
    auto past = call("generate_subtitle_preview_frame", args);
    ASSERT_TRUE(past.contains("error")) << past.dump();
    const std::string text = past["error"].get<std::string>();
    EXPECT_EQ(text.rfind("ffmpeg preview failed: ", 0), 0u) << text;
    for (const char* chatter : {"Shaper:", "Using font provider", "libass API version", "Loading font file", "fontselect:"})
      EXPECT_EQ(text.find(chatter), std::string::npos) << chatter << " in " << text;
    if (!c.cause.empty()) {
      EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.cause) << text;
    } else {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", std::round(*length * 100) / 100);
      EXPECT_NE(text.find("no frame at 99s, the video is " + std::string(seconds) + "s long"), std::string::npos) << text;
    }
    EXPECT_TRUE(names_in(tmp).empty()) << "a preview file stayed";
  }
  if (saved_tmp) {
    ::setenv("TMPDIR", saved_tmp->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  EXPECT_EQ(call("burn_output_state", {{"outputPath", (video.parent_path() / "none.mp4").string()}}),
            (Json{{"ok", "missing"}}));
  EXPECT_EQ(call("burn_output_state", {{"outputPath", video.string()}}), (Json{{"ok", "present"}}));
}

// The subtitle text a preview is given in the forms editors write: LF,
// CRLF and CR line ends, a byte-order mark; each draws its words in the
// chosen font, the same picture as the LF form's.
TEST_F(Encoding, PreviewFrameDrawsSubtitlesOfEveryLineEndAndAByteOrderMark) {
  fs::path video = work("black.mp4");
  const std::vector<std::string> lines = {
      "[Script Info]", "ScriptType: v4.00+", "PlayResX: 320", "PlayResY: 240", "", "[V4+ Styles]",
      "Format: Name, Fontname, Fontsize, PrimaryColour, Alignment", "Style: Default,Arial,40,&H00FFFFFF,2", "",
      "[Events]", "Format: Layer, Start, End, Style, Text", "Dialogue: 0,0:00:00.00,0:00:05.00,Default,PREVIEW 你好"};
  auto joined = [&](const std::string& bom, const std::string& end) {
    std::string text = bom;
    for (const auto& line : lines) text += line + end;
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } forms[] = {
      {"LF", joined("", "\n")},
      {"CRLF", joined("", "\r\n")},
      {"CR", joined("", "\r")},
      {"a byte-order mark and CRLF", joined("\xEF\xBB\xBF", "\r\n")},
  };
  std::string lf_picture;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    auto shot = call("generate_subtitle_preview_frame", {{"videoPath", video.string()}, {"assContent", form.text},
                                                         {"timestampSec", 1}, {"options", {{"isAudio", false}}}});
    ASSERT_TRUE(shot.contains("ok")) << shot.dump();
    EXPECT_GT(bright_pixels_low(shot["ok"], 0), 100) << "no words drawn";
    const std::string picture = test_support::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", shot["ok"],
                                                           "-f", "rawvideo", "-pix_fmt", "gray", "-"})
                                    .out;
    if (lf_picture.empty()) lf_picture = picture;
    EXPECT_TRUE(picture == lf_picture) << "drawn otherwise than the LF form (another font)";
    // The frame lies alone in a private folder of its own.
    fs::remove_all(fs::path(shot["ok"].get<std::string>()).parent_path());
  }
}

// An SRT as FFmpeg's reader takes it, from the forms users have.
TEST(EncodingRules, SrtTextIsNormalisedIntoNumberedCuesWithLineFeeds) {
  const std::string cue = "00:00:00,000 --> 00:00:01,000", cue2 = "00:00:02,000 --> 00:00:03,000";
  const std::string want = "1\n" + cue + "\nHELLO\n\n2\n" + cue2 + "\nAGAIN\nTWO LINES\n\n";
  const struct {
    const char* name;
    std::string text;
  } forms[] = {
      {"LF", "1\n" + cue + "\nHELLO\n\n2\n" + cue2 + "\nAGAIN\nTWO LINES\n"},
      {"CRLF", "1\r\n" + cue + "\r\nHELLO\r\n\r\n2\r\n" + cue2 + "\r\nAGAIN\r\nTWO LINES\r\n"},
      {"CR", "1\r" + cue + "\rHELLO\r\r2\r" + cue2 + "\rAGAIN\rTWO LINES\r"},
      {"a byte-order mark", "\xEF\xBB\xBF" "1\n" + cue + "\nHELLO\n\n2\n" + cue2 + "\nAGAIN\nTWO LINES"},
      {"no index numbers", cue + "\nHELLO\n\n" + cue2 + "\nAGAIN\nTWO LINES\n"},
      {"numbers out of order, blank lines between", "\n\n7\n" + cue + "\nHELLO\n\n\n\n3\n" + cue2 + "\nAGAIN\nTWO LINES\n\n"},
      {"one numbered, one not", "1\n" + cue + "\nHELLO\n\n" + cue2 + "\nAGAIN\nTWO LINES\n"},
  };
  for (const auto& form : forms) EXPECT_EQ(normalised_srt_text(form.text), want) << form.name;
}
