// Thumbnails and the video folder listing with real FFmpeg on generated
// videos whose seconds have different colours, so the right frame shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <set>

#include "app_core/ffmpeg/args.h"
#include "app_core/lib/dispatch.h"
#include "app_core/stills/thumbnails.h"
#include "app_core/stills/video_files.h"
#include "shell/headless.h"
#include "support/generated_media.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

namespace {

using namespace app_core::stills;
using Json = nlohmann::ordered_json;
using test_support::make_audio_only;
using test_support::make_colour_video;
using test_support::TempDir;
namespace fs = std::filesystem;

// What a JPEG data URL shows (see picture_colour).
std::string colour_of(const std::string& data_url, const fs::path& scratch) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (data_url.rfind(prefix, 0) != 0) return "not a JPEG data URL";
  // Decoding is left to the system's base64 tool, so a mistake in the code's own base64 functions
  // cannot cancel itself out. Both scratch files are overwritten on each call.
  test_support::write_file(scratch / "b64.txt", data_url.substr(prefix.size()));
  test_support::command_output("base64 -d '" + (scratch / "b64.txt").string() + "' > '" + (scratch / "frame.jpg").string() + "'");
  return test_support::picture_colour(scratch / "frame.jpg");
}

class Stills : public ::testing::Test {
 protected:
  Stills() : headless_(shell::AppConfig{}, shell::Paths::under(root_ / "app")) {
    headless_.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(headless_.app(), command, std::move(args), std::chrono::seconds(60));
  }
  TempDir root_;
  shell::HeadlessApp headless_;
};

TEST(StillsText, FrameTimesAndBase64) {
  // A missing, zero, negative, NaN or infinite time falls back to "1.0". A tiny positive time does
  // not: 0.0004 is kept and rounds to "0.000", unlike the batch stills, where 0.2 is moved to 1
  // second.
  const std::vector<std::pair<std::optional<double>, std::string>> times = {
      {std::nullopt, "1.0"}, {0.0, "1.0"}, {-3.0, "1.0"}, {std::nan(""), "1.0"}, {INFINITY, "1.0"},
      {12.5, "12.500"},      {5.0, "5.000"}, {0.0004, "0.000"}, {3725.25, "3725.250"},
  };
  for (const auto& [t, text] : times) EXPECT_EQ(thumbnail_time_text(t), text);
  // The last row has bytes above 0x7f, which would go wrong if they were shifted as signed chars.
  // ff fe fd splits into the 6-bit values 63, 63, 59 and 61, which are the symbols //79.
  const std::vector<std::pair<std::string, std::string>> b64 = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : b64) EXPECT_EQ(base64_encode(in), out);
  // The added ./ turns a name with a leading dash into a path, so FFmpeg does not read it as an
  // option. It does the same for an address, which then names a local file; an absolute path needs
  // no change.
  EXPECT_EQ(app_core::ffmpeg::local_input_arg("-version"), "./-version");
  EXPECT_EQ(app_core::ffmpeg::local_input_arg("/v/a.mp4"), "/v/a.mp4");
  EXPECT_EQ(app_core::ffmpeg::local_input_arg("https://h/v.mp4?sig=S"), "./https://h/v.mp4?sig=S");
  for (std::string_view name : {"clip.mp4", "a.tar.mp4", "x.avi", "x.mov", "x.mkv", "x.flv", "x.wmv"})
    EXPECT_TRUE(has_video_extension(name)) << name;
  // Case counts, only the last extension is looked at, and a name needs something before the dot:
  // .mp4 alone has no extension.
  for (std::string_view name : {"clip.MP4", "clip.Mp4", ".mp4", "x.webm", "x.m4v", "mp4", "x.mp4.txt"})
    EXPECT_FALSE(has_video_extension(name)) << name;
}

TEST_F(Stills, ThumbnailsShowTheFrameAtTheRequestedTime) {
  const fs::path video = root_ / "colours.mp4";
  make_colour_video(video);
  ASSERT_TRUE(fs::exists(video));
  const std::vector<std::pair<Json, std::string>> cases = {
      {0.5, "red"}, {nullptr, "green"}, {-4, "green"}, {2.5, "blue"}, {3.5, "white"},
  };
  for (const auto& [time, colour] : cases) {
    Json args = {{"videoPath", video.string()}};
    // A null in the table leaves the argument out, which gives the default of 1 s and so the green
    // second. The negative time ends at the same frame.
    if (!time.is_null()) args["timestampSeconds"] = time;
    Json r = call("generate_video_thumbnail", args);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    // Base64 text comes in groups of four, so the whole URL must leave the same remainder as its
    // 23-character prefix, which is 3. Stray whitespace or lost padding would shift it.
    EXPECT_EQ(r["ok"].get<std::string>().size() % 4, std::string("data:image/jpeg;base64,").size() % 4);
    EXPECT_EQ(colour_of(r["ok"], root_.path()), colour) << time;
  }

  const fs::path audio = root_ / "voice.mp4";
  make_audio_only(audio);
  // Asked twice, so the second answer has to be the same full error and not something left by the
  // first.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("generate_video_thumbnail", {{"videoPath", audio.string()}}),
              Json({{"error", "video has no video stream (audio-only container): " + audio.string()}}));
  Json missing = call("generate_video_thumbnail", {{"videoPath", (root_ / "none.mp4").string()}});
  ASSERT_TRUE(missing.contains("error"));
  EXPECT_EQ(missing["error"].get<std::string>().rfind("FFmpeg error: ", 0), 0u) << missing.dump();
  // FFmpeg's standard error whole and untrimmed: the banner, then the cause.
  EXPECT_EQ(missing["error"].get<std::string>().rfind("FFmpeg error: ffmpeg version ", 0), 0u) << missing.dump();
  EXPECT_NE(missing["error"].get<std::string>().find("No such file or directory"), std::string::npos) << missing.dump();
  Json late = call("generate_video_thumbnail", {{"videoPath", video.string()}, {"timestampSeconds", 100}});
  ASSERT_TRUE(late.contains("error")) << late.dump();
  // The time must be a JSON number; text that reads as one is refused.
  EXPECT_TRUE(call("generate_video_thumbnail", {{"videoPath", video.string()}, {"timestampSeconds", "1"}}).contains("error"));
}

TEST_F(Stills, TheFolderListingKeepsOnlyPlayableVideos) {
  const fs::path folder = root_ / "videos";
  // A directory with a video's name: it must not be listed itself, and the real video placed
  // inside it must not be found either.
  fs::create_directories(folder / "sub.mp4");
  make_colour_video(folder / "clip.mp4");
  fs::copy_file(folder / "clip.mp4", folder / "a.tar.mp4");
  fs::copy_file(folder / "clip.mp4", folder / "clip.MP4");
  fs::copy_file(folder / "clip.mp4", folder / ".mp4");
  fs::copy_file(folder / "clip.mp4", folder / "sub.mp4" / "inner.mp4");
  fs::copy_file(folder / "clip.mp4", folder / "clip.webm");
  // The name passes but there is no picture to show, so this file drops out at the thumbnail, as
  // does broken.mkv. The copies above are playable, so with them only the name or place decides.
  make_audio_only(folder / "voice.mp4");
  test_support::write_file(folder / "broken.mkv", "not a video");

  // The trailing slash must not be doubled in the listed paths, which the comparison below would
  // show.
  Json r = call("get_video_files", {{"folderPath", folder.string() + "/"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  std::set<std::string> names;
  for (const auto& v : r["ok"]) {
    names.insert(v["name"].get<std::string>());
    EXPECT_EQ(v["path"], folder.string() + "/" + v["name"].get<std::string>());
    // Listing thumbnails use no chosen time, so they show the default frame at 1 s, the green
    // second.
    EXPECT_EQ(colour_of(v["thumbnail"], root_.path()), "green");
  }
  EXPECT_EQ(names, (std::set<std::string>{"clip.mp4", "a.tar.mp4"}));
  EXPECT_EQ(call("get_video_files", {{"folderPath", folder.string()}})["ok"].size(), 2u);

  fs::create_directories(root_ / "empty");
  EXPECT_EQ(call("get_video_files", {{"folderPath", (root_ / "empty").string()}}), Json({{"ok", Json::array()}}));
  // An empty folder is an empty list, but a folder that cannot be read is an error carrying the
  // system's number: 2 for a missing path, 20 for a file where a directory is needed.
  EXPECT_EQ(call("get_video_files", {{"folderPath", (root_ / "missing").string()}}),
            Json({{"error", "No such file or directory (os error 2)"}}));
  EXPECT_EQ(call("get_video_files", {{"folderPath", (folder / "clip.mp4").string()}}),
            Json({{"error", "Not a directory (os error 20)"}}));
  EXPECT_EQ(call("get_video_files", {{"folderPath", ""}}), Json({{"error", "No such file or directory (os error 2)"}}));
}

TEST_F(Stills, TheFolderPickerAnswersTheChoiceOrTheCancel) {
  // With no dialog answer queued, the headless shell acts as if the user had cancelled, and the
  // command turns that into an error. The answer pushed next is used by the second call.
  EXPECT_EQ(call("select_folder"), Json({{"error", "未选择文件夹"}}));
  headless_.push_dialog_answer(shell::DialogResult::ok({"/chosen/folder"}));
  EXPECT_EQ(call("select_folder"), Json({{"ok", "/chosen/folder"}}));
}

}  // namespace

// An FFmpeg that ends well but leaves no whole picture (nothing, an empty
// file, the first part of a real one) makes no thumbnail: the command fails.
TEST_F(Stills, AThumbnailFfmpegDidNotWriteWholeIsAFailure) {
  const fs::path video = root_ / "colours.mp4";
  make_colour_video(video);
  const fs::path fake = root_ / "bin" / "ffmpeg";
  const struct {
    const char* what;
    std::string writes;  // `$out` the output file
  } cases[] = {
      {"nothing", ":"},
      {"an empty file", ": > \"$out\""},
      {"40 % of a picture", "/usr/bin/ffmpeg \"$@\" || exit; s=$(stat -c %s \"$out\"); truncate -s $((s * 4 / 10)) \"$out\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script is written anew for each case around the same start, which takes the last
    // argument as the output path and strips its file: prefix.
    test_support::write_file(fake, "#!/bin/bash\nout=\"${@: -1}\"; out=\"${out#file:}\"\n" + c.writes + "\nexit 0\n");
    fs::permissions(fake, fs::perms::owner_all);
    ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
    Json r = call("generate_video_thumbnail", {{"videoPath", video.string()}, {"timestampSeconds", 0.5}});
    ::unsetenv("VELM_FFMPEG_PATH");
    ASSERT_TRUE(r.contains("error")) << r.dump();
    // One text covers the three cases. FFmpeg's exit code is 0 in each, so the failure has to come
    // from looking at the picture itself.
    EXPECT_EQ(r["error"], "FFmpeg made no thumbnail: its picture is missing, empty or cut");
  }
}
