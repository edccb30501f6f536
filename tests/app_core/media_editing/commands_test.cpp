// The editing commands through the application's real dispatch on the
// headless shell, with the real FFmpeg and FFprobe on media made here:
// durations, streams and loudness of the results are checked by FFprobe,
// and a failed run never leaves a file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "app_core/file_ops/folders.h"
#include "app_core/lib/dispatch.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/frame_counter.h"
#include "support/generated_media.h"
#include "support/headless_dispatch.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::make_media;
using test_support::media_duration;
using test_support::stream_types;

namespace {

class Editing : public test_support::HeadlessDispatchTest {
 protected:
  Editing() : HeadlessDispatchTest("velmora-editing-home") {}
  static void SetUpTestSuite() {
    media_ = new test_support::TempDir("velmora-editing");
    auto m = [](const std::string& name) { return (media_->path() / name).string(); };
    // Clips with a tone; picture and sound of the same length.
    auto av = [&](const std::string& name, const char* size, double secs, const char* freq) {
      std::string d = std::to_string(secs);
      return make_media({"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=25:duration=" + d, "-f",
                         "lavfi", "-i", std::string("sine=frequency=") + freq + ":duration=" + d, "-c:v", "libx264",
                         "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-shortest",
                         m(name)});
    };
    ASSERT_TRUE(av("a.mp4", "320x240", 1.0, "440"));
    ASSERT_TRUE(av("b.mp4", "320x240", 1.0, "660"));
    ASSERT_TRUE(av("six.mp4", "320x240", 6.0, "440"));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1.5", "-c:v", "libx264",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", m("mute.mp4")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=500:duration=1", "-c:a", "libmp3lame", m("t1.mp3")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=700:duration=1", "-c:a", "libmp3lame", m("t2.mp3")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=700:duration=1", "-c:a", "libopus", m("t3.opus")}));
    // MP3s carrying different cover pictures (PNG and JPEG, other sizes).
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "color=red:s=64x64:d=1", "-frames:v", "1", m("red.png")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "color=blue:s=96x96:d=1", "-frames:v", "1", m("blue.jpg")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=500:duration=1", "-i", m("red.png"), "-map", "0:a",
                            "-map", "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic",
                            m("cover1.mp3")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=700:duration=1", "-i", m("blue.jpg"), "-map", "0:a",
                            "-map", "1", "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                            m("cover2.mp3")}));
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=700:duration=1", "-ar", "48000", "-c:a",
                            "libmp3lame", m("t48.mp3")}));
    // Eight seconds, one colour a second, a keyframe only every two seconds
    // (as cameras and screen recorders write them), with sound throughout.
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "color=red:s=160x120:r=25:d=1", "-f", "lavfi", "-i",
                            "color=green:s=160x120:r=25:d=1", "-f", "lavfi", "-i", "color=blue:s=160x120:r=25:d=1",
                            "-f", "lavfi", "-i", "color=white:s=160x120:r=25:d=1", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=8", "-filter_complex",
                            "[0:v][1:v][2:v][3:v][0:v][1:v][2:v][3:v]concat=n=8:v=1:a=0[v]", "-map", "[v]", "-map",
                            "4:a", "-c:v", "libx264", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", m("sparse.mp4")}));
    // Six seconds whose frames show their numbers, a keyframe every two seconds.
    ASSERT_TRUE(test_support::make_counted_video(media_->path() / "counted.mp4", 6, 25, 50));
    // A steady tone at a known level for loudness checks.
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-af", "volume=-10dB", "-c:a",
                            "pcm_s16le", "-ar", "44100", m("tone.wav")}));
    test_support::write_file(media_->path() / "broken.mp4", "not a video at all");
    // AAC at 16 kHz first, but the PCM 5.1 stream after it is the default
    // one FFmpeg takes: copied into ".m4a", which cannot hold PCM, it fails.
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=1", "-f", "lavfi",
                            "-i", "anullsrc=cl=5.1:r=48000", "-t", "1", "-map", "0:a", "-map", "1:a", "-c:a:0", "aac",
                            "-c:a:1", "pcm_s16le", "-disposition:a:0", "0", "-disposition:a:1", "default",
                            m("two_sounds.mkv")}));
  }
  static void TearDownTestSuite() { delete media_; }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : headless_->events())
      if (e.event == "transcode-status") out.push_back(e.payload.get<std::string>());
    return out;
  }
  // Names in `dir`, to show that no temporary or half-written file stayed.
  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // A working folder holding copies of the named media files.
  fs::path work_with(std::initializer_list<const char*> names) {
    fs::path dir = home_.path() / "work";
    fs::create_directories(dir);
    for (const char* n : names) fs::copy_file(media_->path() / n, dir / n, fs::copy_options::overwrite_existing);
    return dir;
  }

  static test_support::TempDir* media_;
};
test_support::TempDir* Editing::media_ = nullptr;

// The number of video frames FFmpeg decodes from the file.
long video_frames(const std::string& path) {
  auto run = test_support::run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
  return run.exit_code == 0 ? std::atol(run.out.c_str()) : -1;
}

// The colour of the frame shown at `t` seconds ("red", "green", ...).
std::string colour_at(const std::string& path, double t) {
  test_support::TempDir tmp("velmora-frame");
  const fs::path png = tmp.path() / "f.png";
  test_support::run_program({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(t), "-i", path, "-frames:v",
                             "1", "-y", png.string()});
  return test_support::picture_colour(png);
}

std::string codec_of_first_audio(const std::string& path) {
  const auto doc = test_support::probe(path);
  for (const auto& s : doc["streams"])
    if (s.value("codec_type", "") == "audio") return s.value("codec_name", "");
  return "";
}

}  // namespace

TEST_F(Editing, MergeOfMatchingVideosCopiesStreams) {
  fs::path dir = work_with({"a.mp4", "b.mp4"});
  auto r = call("merge_videos", {{"videoPaths", {(dir / "a.mp4").string(), (dir / "b.mp4").string()}},
                                 {"outputFileName", "joined.mp4"}});
  ASSERT_EQ(r["ok"], (dir / "joined.mp4").string()) << r.dump();
  EXPECT_NEAR(*media_duration(r["ok"]), 2.0, 0.15);
  // The command's own stages, then the runner's report of its FFmpeg run.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"analyzing_videos", "merging_videos_copy", "merging_videos_copy"}));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.mp4", "b.mp4", "joined.mp4"}));

  // A second call finds the finished output and runs nothing.
  headless_->clear_events();
  EXPECT_EQ(call("merge_videos", {{"videoPaths", {(dir / "a.mp4").string(), (dir / "b.mp4").string()}},
                                  {"outputFileName", "joined.mp4"}})["ok"],
            r["ok"]);
  EXPECT_TRUE(statuses().empty());
}

TEST_F(Editing, MergeOfRelativePathsFromTheWorkingFolderCopiesStreams) {
  // Paths as a user types them, from the folder they are in; one name with
  // a quote and blanks, one input given twice.
  fs::path dir = work_with({"a.mp4"});
  fs::rename(dir / "a.mp4", dir / "it's a talk.mp4");
  const fs::path before = fs::current_path();
  fs::current_path(dir.parent_path());
  const std::string input = (dir.filename() / "it's a talk.mp4").string();
  auto r = call("merge_videos", {{"videoPaths", {input, input}}, {"outputFileName", "twice.mp4"}});
  fs::current_path(before);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(fs::absolute(dir.parent_path() / r["ok"].get<std::string>()).lexically_normal(),
            (dir / "twice.mp4").lexically_normal());
  EXPECT_NEAR(*media_duration((dir / "twice.mp4").string()), 2.0, 0.15);
  // Joined by copying: no re-encode was needed.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"analyzing_videos", "merging_videos_copy", "merging_videos_copy"}));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"it's a talk.mp4", "twice.mp4"}));
}

TEST_F(Editing, OutputsUnderTheLongestNamesTheFileSystemTakes) {
  // 255 bytes of ASCII and 253 of Chinese: the partial output beside each
  // must fit as well.
  std::string cjk;
  for (int i = 0; i < 83; ++i) cjk += "长";
  fs::path dir = work_with({"a.mp4", "b.mp4"});
  for (const std::string& name : {std::string(251, 'm') + ".mp4", cjk + ".mp4"}) {
    SCOPED_TRACE(name);
    auto r = call("merge_videos", {{"videoPaths", {(dir / "a.mp4").string(), (dir / "b.mp4").string()}},
                                   {"outputFileName", name}});
    ASSERT_EQ(r["ok"], (dir / name).string()) << r.dump();
    EXPECT_NEAR(*media_duration(r["ok"]), 2.0, 0.15);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.mp4", "b.mp4", name}));
    fs::remove(dir / name);
  }
}

TEST_F(Editing, MergeReencodesDifferentInputsAndGivesSilenceToAMuteOne) {
  fs::path dir = work_with({"a.mp4", "mute.mp4"});
  // The mute clip last: its silence must reach the end of the picture.
  auto r = call("merge_videos", {{"videoPaths", {(dir / "a.mp4").string(), (dir / "mute.mp4").string()}},
                                 {"outputFileName", "mixed.mp4"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(stream_types(r["ok"]), (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(*media_duration(r["ok"]), 2.5, 0.2);
  auto doc = test_support::probe(r["ok"]);
  EXPECT_EQ(doc["streams"][0]["width"], 320);  // the first input's size
  for (const auto& s : doc["streams"]) EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), 2.5, 0.2);
  EXPECT_EQ(statuses().front(), "analyzing_videos");
  auto st = statuses();
  EXPECT_NE(std::find(st.begin(), st.end(), "merging_videos_reencode"), st.end());
}

TEST_F(Editing, MergeOfAudioFilesPicksACodecTheOutputHolds) {
  fs::path dir = work_with({"t1.mp3", "t2.mp3", "t3.opus"});
  // Same codec and rate: stream copy.
  auto same = call("merge_videos", {{"videoPaths", {(dir / "t1.mp3").string(), (dir / "t2.mp3").string()}},
                                    {"outputFileName", "same.mp3"}});
  ASSERT_TRUE(same.contains("ok")) << same.dump();
  EXPECT_EQ(codec_of_first_audio(same["ok"]), "mp3");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"analyzing_videos", "merging_audio", "merging_audio_copy",
                                                  "merging_audio_copy"}));

  // Opus and MP3 into an .mp3: AAC would not fit the container.
  auto mixed = call("merge_videos", {{"videoPaths", {(dir / "t3.opus").string(), (dir / "t1.mp3").string()}},
                                     {"outputFileName", "mixed.mp3"}});
  ASSERT_TRUE(mixed.contains("ok")) << mixed.dump();
  EXPECT_EQ(codec_of_first_audio(mixed["ok"]), "mp3");
  EXPECT_NEAR(*media_duration(mixed["ok"]), 2.0, 0.15);
}

// Audio files merged into the container the name asks for: an .m4a takes
// AAC whatever the inputs hold, and cover pictures do not make an MP3 a video.
TEST_F(Editing, AudioMergesFitTheContainerAndIgnoreCoverPictures) {
  struct Case {
    std::vector<const char*> inputs;
    const char* output;
    const char* codec;
  } cases[] = {
      {{"t1.mp3", "t2.mp3"}, "same.m4a", "aac"},           // same specs: no copy into a container that cannot hold MP3
      {{"t1.mp3", "t48.mp3"}, "rates.m4a", "aac"},         // different rates: the re-encode picks AAC
      {{"cover1.mp3", "cover2.mp3"}, "covers.mp3", "mp3"},  // different covers: still two audio files
      {{"cover1.mp3", "t48.mp3"}, "cover.m4a", "aac"},
  };
  for (const auto& c : cases) {
    fs::path dir = home_.path() / c.output;
    fs::create_directories(dir);
    Json paths = Json::array();
    for (const char* n : c.inputs) {
      fs::copy_file(media_->path() / n, dir / n);
      paths.push_back((dir / n).string());
    }
    headless_->clear_events();
    auto r = call("merge_videos", {{"videoPaths", paths}, {"outputFileName", c.output}});
    ASSERT_EQ(r["ok"], (dir / c.output).string()) << c.output << ": " << r.dump();
    EXPECT_EQ(codec_of_first_audio(r["ok"]), c.codec) << c.output;
    EXPECT_NEAR(media_duration(r["ok"]).value_or(0), 2.0, 0.2) << c.output;
    // Never taken for video, so never the video re-encode.
    for (const auto& st : statuses()) EXPECT_EQ(st.find("merging_videos"), std::string::npos) << c.output << " " << st;
  }
}

TEST_F(Editing, MergeRefusalsAndFailuresLeaveNothing) {
  fs::path dir = work_with({"a.mp4", "broken.mp4"});
  const std::string a = (dir / "a.mp4").string();
  struct Case {
    Json paths;
    std::string name;
    std::string error;
  } cases[] = {
      {Json::array(), "x.mp4", "没有提供要合并的文件"},
      {{a, (dir / "gone.mp4").string()}, "x.mp4", "输入文件不存在: " + (dir / "gone.mp4").string()},
      {{a, a}, "../escape.mp4", "输出文件名不合法: ../escape.mp4"},
      {{a, a}, "/tmp/escape.mp4", "输出文件名不合法: /tmp/escape.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("merge_videos", {{"videoPaths", c.paths}, {"outputFileName", c.name}}),
              (Json{{"error", c.error}}));
  }
  // One input is returned as it is, whatever the name says.
  EXPECT_EQ(call("merge_videos", {{"videoPaths", {a}}, {"outputFileName", "../x"}})["ok"], a);

  // A broken input fails both encodes; nothing named like an output stays.
  auto r = call("merge_videos", {{"videoPaths", {a, (dir / "broken.mp4").string()}}, {"outputFileName", "out.mp4"}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"].get<std::string>().rfind("视频合并失败: ", 0), 0u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.mp4", "broken.mp4"}));
}

TEST_F(Editing, SegmentsAreCutAndJoined) {
  fs::path dir = work_with({"six.mp4"});
  const std::string in = (dir / "six.mp4").string();
  auto several = call("export_video_segments", {{"videoPath", in},
                                                {"segments", {{{"start", 0}, {"end", 2}}, {3, 5}}},
                                                {"outputFileName", "cut.mp4"},
                                                {"outputDir", dir.string()}});
  ASSERT_EQ(several["ok"], (dir / "cut.mp4").string()) << several.dump();
  EXPECT_NEAR(*media_duration(several["ok"]), 4.0, 0.3);
  // The private work folder is gone again.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().find("velmora_segments_" + std::string()), std::string::npos)
        << e.path();

  auto sized = call("export_video_segments", {{"videoPath", in},
                                              {"segments", {{{"start", 1}, {"end", 2.5}}}},
                                              {"outputFileName", "one.mp4"},
                                              {"videoSize", "640x360"}});
  ASSERT_TRUE(sized.contains("ok")) << sized.dump();
  EXPECT_EQ(fs::path(sized["ok"].get<std::string>()).parent_path().filename(), "exports");
  auto doc = test_support::probe(sized["ok"]);
  EXPECT_EQ(doc["streams"][0]["width"], 640);
  EXPECT_EQ(doc["streams"][0]["height"], 360);
  EXPECT_NEAR(*media_duration(sized["ok"]), 1.5, 0.3);

  EXPECT_EQ(call("export_video_segments", {{"videoPath", (dir / "nope.mp4").string()},
                                           {"segments", Json::array()},
                                           {"outputFileName", "x.mp4"}}),
            (Json{{"error", "输入文件不存在: " + (dir / "nope.mp4").string()}}));
}

// One range alone is as exact as several: it starts at the asked frame, not
// at the keyframe before it, holds no packet from before (at a negative
// time), and ends where asked.
TEST_F(Editing, OneRangeHoldsExactlyTheFramesAsked) {
  fs::path dir = work_with({"counted.mp4"});
  const std::string in = (dir / "counted.mp4").string();
  struct Case {
    const char* name;
    double start, end;
    int first, last;  // frame numbers, 25 a second
  } cases[] = {
      {"one.mp4", 1, 2, 25, 49},
      {"early.mp4", 0.4, 1.4, 10, 34},
      {"short.mkv", 3, 3.2, 75, 79},
      {"tail.mp4", 4.96, 6, 124, 149},
  };
  for (const auto& c : cases) {
    auto r = call("export_video_segments", {{"videoPath", in},
                                            {"segments", {{{"start", c.start}, {"end", c.end}}}},
                                            {"outputFileName", c.name},
                                            {"outputDir", dir.string()}});
    ASSERT_EQ(r["ok"], (dir / c.name).string()) << c.name << ": " << r.dump();
    EXPECT_EQ(test_support::counted_frames(dir / c.name), test_support::frame_run(c.first, c.last)) << c.name;
    auto packets = test_support::run_program({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                                              "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                                              (dir / c.name).string()});
    EXPECT_EQ(std::atol(packets.out.c_str()), c.last - c.first + 1) << c.name;
  }
  // Nothing of the work stays beside the outputs.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"counted.mp4", "one.mp4", "early.mp4", "short.mkv", "tail.mp4"}));
}

// Several ranges of a video whose keyframes are two seconds apart: the
// output holds those ranges and nothing from before or between them.
TEST_F(Editing, SegmentsHoldExactlyTheRangesAsked) {
  fs::path dir = work_with({"sparse.mp4"});
  const std::string in = (dir / "sparse.mp4").string();
  struct Case {
    const char* name;
    Json segments;
    double seconds;
    std::vector<const char*> colours;  // at 0.5 s, 1.5 s, ... of the output
  } cases[] = {
      {"two.mp4", {{1, 2}, {6, 7}}, 2.0, {"green", "blue"}},
      {"three.mp4", {{2, 3}, {4, 5}, {7, 8}}, 3.0, {"blue", "red", "white"}},
      {"sized.mp4", {{3, 4}, {5, 6}}, 2.0, {"white", "green"}},
  };
  for (const auto& c : cases) {
    Json args = {{"videoPath", in}, {"segments", c.segments}, {"outputFileName", c.name}, {"outputDir", dir.string()}};
    if (std::string(c.name) == "sized.mp4") args["videoSize"] = "320x240";
    auto r = call("export_video_segments", args);
    ASSERT_EQ(r["ok"], (dir / c.name).string()) << c.name << ": " << r.dump();
    EXPECT_NEAR(media_duration(r["ok"]).value_or(0), c.seconds, 0.1) << c.name;
    EXPECT_EQ(video_frames(r["ok"]), std::lround(c.seconds * 25)) << c.name;
    for (std::size_t i = 0; i < c.colours.size(); ++i)
      EXPECT_EQ(colour_at(r["ok"], i + 0.5), c.colours[i]) << c.name << " at " << i + 0.5 << " s";
    EXPECT_EQ(stream_types(r["ok"]), (std::vector<std::string>{"video", "audio"})) << c.name;
  }
  auto sized = test_support::probe((dir / "sized.mp4").string());
  EXPECT_EQ(sized["streams"][0]["width"], 320);

  // Ranges that cannot be cut are refused before anything runs.
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back({i * 0.001, i * 0.001 + 0.0005});
  struct Bad {
    Json segments;
    std::string error;
  } bad[] = {
      {{{2, 1}}, "片段 1 的时间不合法: 2s - 1s（结束时间须晚于开始时间）"},
      {{{0, 1}, {3, 3}}, "片段 2 的时间不合法: 3s - 3s（结束时间须晚于开始时间）"},
      {{{-1, 2}}, "片段 1 的时间不合法: -1s - 2s（结束时间须晚于开始时间）"},
      {{{0, 1e9}}, "片段 1 的时间不合法: 0s - 1000000000s（结束时间须晚于开始时间）"},
      {Json::array(), "没有要导出的片段"},
      {many, "片段过多: 1001 个，最多 1000 个"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(call("export_video_segments",
                   {{"videoPath", in}, {"segments", b.segments}, {"outputFileName", "bad.mp4"}, {"outputDir", dir.string()}}),
              (Json{{"error", b.error}}));
  }
  EXPECT_FALSE(fs::exists(dir / "bad.mp4"));
}

// Clips without sound in a timeline that uses their sound: each gives
// silence of its length, and numbers no timeline can hold are refused at once.
TEST_F(Editing, TimelineTakesSilentClipsAndRefusesAbsurdNumbers) {
  fs::path dir = work_with({"mute.mp4", "a.mp4", "tone.wav"});
  const std::string mute = (dir / "mute.mp4").string(), a = (dir / "a.mp4").string(), tone = (dir / "tone.wav").string();
  auto item = [](const char* type, const std::string& src, double from, double dur) {
    return Json{{"type", type}, {"src", src}, {"fromSeconds", from}, {"durationSeconds", dur}, {"startFromSeconds", 0}};
  };
  struct Case {
    const char* name;
    Json items;
    double seconds;
  } cases[] = {
      {"mute-only.mp4", {item("video", mute, 0, 1.5)}, 1.5},
      {"mute-then-sound.mp4", {item("video", mute, 0, 1.5), item("video", a, 1.5, 1)}, 2.5},
      {"sound-then-mute.mp4", {item("video", a, 0, 1), item("video", mute, 1, 1.5)}, 2.5},
      {"mute-under-tone.mp4", {item("video", mute, 0, 1.5), item("audio", tone, 0.5, 1)}, 1.5},
  };
  for (const auto& c : cases) {
    auto r = call("export_timeline", {{"fps", 25}, {"compositionWidth", 160}, {"compositionHeight", 120},
                                      {"items", c.items}, {"outputFileName", c.name}, {"outputDir", dir.string()}});
    ASSERT_EQ(r["ok"], (dir / c.name).string()) << c.name << ": " << r.dump();
    EXPECT_NEAR(media_duration(r["ok"]).value_or(0), c.seconds, 0.2) << c.name;
    EXPECT_EQ(stream_types(r["ok"]), (std::vector<std::string>{"video", "audio"})) << c.name;
    // Every frame of the timeline at 25 a second, the mute clips' included.
    const std::string frames = test_support::command_output(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
        r["ok"].get<std::string>() + "'");
    EXPECT_EQ(std::atoi(frames.c_str()), static_cast<int>(c.seconds * 25 + 0.5)) << c.name << ": " << frames;
  }
  // Where the mute clip plays, the track is silent.
  auto quiet = test_support::mean_volume_db((dir / "sound-then-mute.mp4").string(), 1.3, 2.3);
  ASSERT_TRUE(quiet);
  EXPECT_LT(*quiet, -80);

  Json long_clip = item("video", mute, 0, 1e9);
  Json slow = item("audio", tone, 0, 1);
  slow["playbackRate"] = 1e-300;
  Json loud = item("audio", tone, 0, 1);
  loud["decibelAdjustment"] = 1000;
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back(item("audio", tone, i, 1));
  Json still = item("video", mute, 0, 1);
  still["playbackRate"] = 0;
  // A clip's speed and gain are checked where the graph is built, after the
  // status event; the timeline's own numbers before anything is looked at.
  struct Bad {
    Json request;
    std::string error_start;
    bool after_status = false;
  } bad[] = {
      {{{"fps", 25}, {"compositionWidth", 160}, {"compositionHeight", 120}, {"items", {long_clip}}},
       "时间线过长: 1000000000 秒，最长 86400 秒"},
      {{{"fps", 25}, {"compositionWidth", 160}, {"compositionHeight", 120}, {"items", {slow}}}, "Invalid playbackRate: ",
       true},
      {{{"fps", 25}, {"compositionWidth", 160}, {"compositionHeight", 120}, {"items", {still}}}, "Invalid playbackRate: 0",
       true},
      {{{"fps", 25}, {"compositionWidth", 160}, {"compositionHeight", 120}, {"items", {loud}}},
       "Invalid decibelAdjustment: 1000", true},
      {{{"fps", 25}, {"compositionWidth", 160}, {"compositionHeight", 120}, {"items", many}},
       "时间线片段过多: 1001 个，最多 1000 个"},
      {{{"fps", 1e9}, {"compositionWidth", 160}, {"compositionHeight", 120}, {"items", {slow}}},
       "Invalid fps: 1000000000"},
      {{{"fps", 25}, {"compositionWidth", 4000000000u}, {"compositionHeight", 120}, {"items", {slow}}},
       "Invalid composition size"},
  };
  for (auto& b : bad) {
    b.request["outputFileName"] = "bad.mp4";
    b.request["outputDir"] = dir.string();
    headless_->clear_events();
    auto r = call("export_timeline", b.request);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"].get<std::string>().rfind(b.error_start, 0), 0u) << r.dump();
    EXPECT_EQ(statuses(), b.after_status ? std::vector<std::string>{"exporting_timeline"} : std::vector<std::string>{})
        << r.dump();
  }
  EXPECT_FALSE(fs::exists(dir / "bad.mp4"));

  // Long lists of the other commands are refused as well.
  Json paths = Json::array();
  for (int i = 0; i < 201; ++i) paths.push_back(a);
  EXPECT_EQ(call("merge_videos", {{"videoPaths", paths}, {"outputFileName", "m.mp4"}}),
            (Json{{"error", "合并文件过多: 201 个，最多 200 个"}}));
}

TEST_F(Editing, TimelineRetimesMixesAtEachClipsLevelAndChecksSources) {
  fs::path dir = work_with({"six.mp4", "tone.wav"});
  const std::string video = (dir / "six.mp4").string(), tone = (dir / "tone.wav").string();
  auto item = [](const char* type, const std::string& src, double from, double dur, double start) {
    return Json{{"type", type}, {"src", src}, {"fromSeconds", from}, {"durationSeconds", dur},
                {"startFromSeconds", start}};
  };
  Json fast = item("video", video, 0, 2, 0);
  fast["playbackRate"] = 2;  // four seconds of source in two
  fast["includeAudio"] = false;
  Json quiet = item("audio", tone, 0, 2, 0);
  quiet["decibelAdjustment"] = -6;
  Json plain = item("audio", tone, 2, 2, 0);
  std::optional<test_support::LogCapture> log(std::in_place);
  auto r = call("export_timeline", {{"fps", 25},
                                    {"compositionWidth", 320},
                                    {"compositionHeight", 240},
                                    {"items", {fast, quiet, plain}},
                                    {"outputFileName", "timeline.mp4"},
                                    {"outputDir", dir.string()}});
  ASSERT_EQ(r["ok"], (dir / "timeline.mp4").string()) << r.dump();
  // A clip without a speed is retimed by 1 like any other.
  // The two sounds follow one another: one lane, joined in time order.
  for (const char* filter : {"[1:a]atrim=start=0.000000:duration=2.000000,asetpts=PTS-STARTPTS,atempo=1.000000,"
                             "aresample=44100,volume=-6.00dB,apad=whole_dur=2.000000,atrim=duration=2.000000,"
                             "asetpts=PTS-STARTPTS[a0]",
                             "[1:a]atrim=start=0.000000:duration=2.000000,asetpts=PTS-STARTPTS,atempo=1.000000,"
                             "aresample=44100,volume=0.00dB,apad=whole_dur=2.000000,atrim=duration=2.000000,"
                             "asetpts=PTS-STARTPTS[a1]",
                             "[a0][a1]concat=n=2:v=0:a=1[l0]"})
    EXPECT_NE(log->text().find(filter), std::string::npos) << filter << "\n" << log->text();
  log.reset();
  EXPECT_NEAR(*media_duration(r["ok"]), 4.0, 0.2);
  // The tone is at -10 dB peak (about -13 dB mean). Each clip keeps its own
  // level in the mix: -6 dB where the gain was set, unchanged where not.
  auto reference = test_support::mean_volume_db(tone, 0.5, 1.5);
  auto lowered = test_support::mean_volume_db(r["ok"], 0.5, 1.5);
  auto kept = test_support::mean_volume_db(r["ok"], 2.5, 3.5);
  ASSERT_TRUE(reference && lowered && kept);
  EXPECT_NEAR(*lowered, *reference - 6.0, 1.0);
  EXPECT_NEAR(*kept, *reference, 1.0);

  struct Bad {
    Json items;
    std::string error;
  } bad[] = {
      {Json::array(), "时间线为空，无法导出"},
      {{item("video", "file:///etc/passwd", 0, 1, 0)}, "Unsupported source URL: file:///etc/passwd"},
      {{item("video", (dir / "gone.mp4").string(), 0, 1, 0)}, "输入文件不存在: " + (dir / "gone.mp4").string()},
      {{item("video", video, 0, 2, 0), item("video", video, 1, 2, 0)},
       "暂不支持多个视频轨道叠加/重叠，请确保同一时刻只有一个视频片段"},
      {{item("audio", tone, -1, 2, 0)}, "时间线片段参数不合法"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(call("export_timeline", {{"fps", 25},
                                       {"compositionWidth", 320},
                                       {"compositionHeight", 240},
                                       {"items", b.items},
                                       {"outputFileName", "bad.mp4"},
                                       {"outputDir", dir.string()}}),
              (Json{{"error", b.error}}));
  }
  EXPECT_EQ(call("export_timeline", {{"fps", 0}, {"compositionWidth", 1}, {"compositionHeight", 1},
                                     {"items", {plain}}, {"outputFileName", "x.mp4"}}),
            (Json{{"error", "Invalid fps: 0"}}));
  EXPECT_FALSE(fs::exists(dir / "bad.mp4"));
}

TEST_F(Editing, AudioTranscodeAndExtraction) {
  fs::path dir = work_with({"a.mp4", "mute.mp4"});
  auto t = call("transcode_audio", {{"audioPath", (dir / "a.mp4").string()},
                                    {"outputFileName", "speech.wav"},
                                    {"tempoRate", 1.5}});
  ASSERT_TRUE(t.contains("ok")) << t.dump();
  auto s = test_support::probe(t["ok"])["streams"][0];
  EXPECT_EQ(s["channels"], 1);
  EXPECT_EQ(s["sample_rate"], "16000");
  EXPECT_NEAR(*media_duration(t["ok"]), 1.0 / 1.5, 0.1);

  // AAC at 44.1 kHz: the stream fits ".m4a" but must be resampled to 16 kHz.
  auto e = call("extract_audio", {{"videoPath", (dir / "a.mp4").string()}});
  ASSERT_EQ(e["ok"]["path"], (dir / "a_audio.m4a").string()) << e.dump();
  auto es = test_support::probe(e["ok"]["path"])["streams"][0];
  EXPECT_EQ(es["codec_name"], "aac");
  EXPECT_EQ(es["sample_rate"], "16000");

  EXPECT_EQ(call("extract_audio", {{"videoPath", (dir / "mute.mp4").string()}}),
            (Json{{"error", "Input file does not contain any audio stream"}}));
  EXPECT_EQ(call("extract_audio", {{"videoPath", (dir / "..").string()}}), (Json{{"error", "Invalid file name"}}));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.mp4", "mute.mp4", "a_audio.m4a"}));

  // FFmpeg's failure is answered with all it wrote, as it wrote it, and logged so.
  fs::path other = work_with({"two_sounds.mkv"});
  test_support::LogCapture log;
  auto failed = call("extract_audio", {{"videoPath", (other / "two_sounds.mkv").string()}});
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  const std::string error = failed["error"];
  EXPECT_EQ(error.rfind("FFmpeg error: ", 0), 0u) << error;
  for (const char* piece : {"Input #0, matroska,webm, from ", "Could not find tag for codec pcm_s16le", "Stream mapping:"})
    EXPECT_NE(error.find(piece), std::string::npos) << piece << "\n" << error;
  EXPECT_EQ(error.back(), '\n') << error;
  const auto logged = log.text().find("ERROR app_core::ffmpeg_ops] FFmpeg extract audio error: ffmpeg version ");
  ASSERT_NE(logged, std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Could not find tag for codec pcm_s16le", logged), std::string::npos) << log.text();
}

// What stands at the output is answered as it is, a link that leads nowhere
// too; a path ending in a separator still names its last file.
TEST_F(Editing, AudioExtractionTakesAnyEntryAtItsOutputAndTheNameBeforeATrailingSlash) {
  const fs::path dir = work_with({"a.mp4"});
  const std::string a = (dir / "a.mp4").string();
  fs::create_symlink(dir / "nowhere.m4a", dir / "a_audio.m4a");
  struct Case {
    std::string video_path;
    std::string answer_start;  // of the reply's text
  } cases[] = {
      {a, R"({"ok":{"path":")" + (dir / "a_audio.m4a").string() + R"("}})"},
      {a + "/", R"({"error":"Failed to execute FFprobe: )"},
      {a + "/.", R"({"error":"Failed to execute FFprobe: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video_path);
    const std::string reply = call("extract_audio", {{"videoPath", c.video_path}}).dump();
    EXPECT_EQ(reply.rfind(c.answer_start, 0), 0u) << reply;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "a_audio.m4a")) << "neither examined nor replaced";
  EXPECT_EQ(fs::read_symlink(dir / "a_audio.m4a"), dir / "nowhere.m4a");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.mp4", "a_audio.m4a"}));
}

// Every editing command that writes a file hands FFmpeg its output as
// "file:" and an absolute path, so a name with ":" (or one FFmpeg would read
// as another protocol) lands where it was asked; success means a non-empty
// file there. The real FFmpeg runs behind a wrapper that records the output
// argument of every job.
TEST_F(Editing, EveryOutputReachesFfmpegAsAnAbsoluteFilePath) {
  fs::path dir = work_with({"a.mp4", "b.mp4", "t1.mp3", "t2.mp3", "six.mp4", "mute.mp4"});
  test_support::write_file(dir / "s.srt", "1\n00:00:00,000 --> 00:00:01,000\nHI\n");
  fs::path fake = home_.path() / "bin" / "ffmpeg";
  test_support::write_file(fake, "#!/bin/sh\ncase \" $* \" in *\" -i \"*) for last; do :; done; "
                                 "echo \"$last\" >> \"$(dirname \"$0\")/outputs\";; esac\n"
                                 "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  const std::string a = (dir / "a.mp4").string(), six = (dir / "six.mp4").string();
  struct Case {
    std::string command;
    Json args;
    std::function<fs::path(const Json&)> expected;  // from the reply
  } cases[] = {
      {"merge_videos", {{"videoPaths", {a, (dir / "b.mp4").string()}}, {"outputFileName", "m:1.mp4"}},
       [&](const Json&) { return dir / "m:1.mp4"; }},
      {"merge_videos", {{"videoPaths", {(dir / "t1.mp3").string(), (dir / "t2.mp3").string()}}, {"outputFileName", "-a:b.mp3"}},
       [&](const Json&) { return dir / "-a:b.mp3"; }},
      {"merge_videos", {{"videoPaths", {a, (dir / "mute.mp4").string()}}, {"outputFileName", "rtmp:x.mp4"}},
       [&](const Json&) { return dir / "rtmp:x.mp4"; }},
      {"export_video_segments",
       {{"videoPath", six}, {"segments", {{1, 2}}}, {"outputFileName", "s:1.mp4"}, {"outputDir", dir.string()}},
       [&](const Json&) { return dir / "s:1.mp4"; }},
      {"export_video_segments",
       {{"videoPath", six}, {"segments", {{1, 2}, {3, 4}}}, {"outputFileName", "s:2.mp4"}, {"outputDir", dir.string()}},
       [&](const Json&) { return dir / "s:2.mp4"; }},
      {"export_timeline",
       {{"fps", 25}, {"compositionWidth", 160}, {"compositionHeight", 120},
        {"items", {{{"type", "video"}, {"src", a}, {"fromSeconds", 0}, {"durationSeconds", 1}, {"startFromSeconds", 0}}}},
        {"outputFileName", "t:1.mp4"}, {"outputDir", dir.string()}},
       [&](const Json&) { return dir / "t:1.mp4"; }},
      // A relative output of a burn lies beside the video; a "file:" URL is a path.
      {"burn_subtitles",
       {{"videoPath", a}, {"subtitlePath", (dir / "s.srt").string()}, {"outputPath", "b:1.mp4"},
        {"options", {{"isAudio", false}}}},
       [&](const Json&) { return dir / "b:1.mp4"; }},
      {"burn_subtitles",
       {{"videoPath", a}, {"subtitlePath", (dir / "s.srt").string()}, {"outputPath", "file://" + (dir / "b%3A2.mp4").string()},
        {"options", {{"isAudio", false}}}},
       [&](const Json&) { return dir / "b:2.mp4"; }},
      {"compress_video", {{"videoPath", a}, {"outputPath", "c:1.mp4"}, {"onlyCompress", true}},
       [&](const Json&) { return dir / "c:1.mp4"; }},
      {"transcode_audio", {{"audioPath", a}, {"outputFileName", "ta:1.wav"}, {"tempoRate", 1.0}},
       [&](const Json& r) { return fs::path(r.get<std::string>()); }},
      {"extract_audio", {{"videoPath", a}}, [&](const Json&) { return dir / "a_audio.m4a"; }},
      {"transcode_video", {{"videoPath", six}}, [&](const Json& r) { return fs::path(r.get<std::string>()); }},
  };
  for (const auto& c : cases) {
    fs::remove(fake.parent_path() / "outputs");
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r.contains("ok")) << c.command << " " << c.args.dump() << ": " << r.dump();
    const Json& value = r["ok"].is_object() ? r["ok"]["path"] : r["ok"];
    const fs::path expected = c.expected(value);
    EXPECT_EQ(value.get<std::string>(), expected.string()) << c.command;
    EXPECT_GT(fs::file_size(expected), 0u) << c.command;
    const std::string outputs = test_support::read_file(fake.parent_path() / "outputs");
    ASSERT_FALSE(outputs.empty()) << c.command;
    std::istringstream lines(outputs);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
      if (line == "-") continue;  // a probe that writes nowhere
      EXPECT_EQ(line.rfind("file:/", 0), 0u) << c.command << ": " << line;
      last = line;
    }
    // The last job writes into a private folder beside the final path
    // (earlier ones, such as the pieces of a segment export, write into the
    // command's work folder), reached through the descriptor this process
    // holds on it: "/proc/<pid>/fd/<n>/partial<ext>".
    const fs::path work = fs::path(last.substr(5)).parent_path();
    EXPECT_EQ(work.parent_path(), fs::path("/proc/" + std::to_string(::getpid()) + "/fd")) << c.command << ": " << last;
    EXPECT_EQ(fs::path(last).filename().string().rfind("partial", 0), 0u) << c.command << ": " << last;
  }
  ::unsetenv("VELM_FFMPEG_PATH");
}

// A run killed in the middle of its write leaves its temporary file beside
// the output (and its work folder in the temporary folder). The next run of
// the same output removes those, and only those: files of other outputs,
// names that merely look alike and a temporary file a living run still
// holds stay.
TEST_F(Editing, NextRunRemovesLeftoversOfKilledRuns) {
  fs::path dir = work_with({"a.mp4", "b.mp4", "six.mp4"});
  const std::vector<std::string> stale = {".joined.partial-Ab12Cd.mp4", ".joined.partial-zzzzzz.mp4"};
  const std::vector<std::string> kept = {".joined.partial-Ab12C.mp4",    // not our name
                                         ".other.partial-Ab12Cd.mp4",    // another output
                                         "joined.partial-Ab12Cd.mp4",    // not hidden
                                         ".joined.partial-Ab12Cd.mkv",   // another extension
                                         ".joined.partial-HELD00.mp4"};  // a living run's
  for (const auto& n : stale) test_support::write_file(dir / n, "half a video");
  for (const auto& n : kept) test_support::write_file(dir / n, "not ours to remove");
  fs::create_directory(dir / ".joined.partial-dir000.mp4");  // a folder is never taken
  int held = ::open((dir / ".joined.partial-HELD00.mp4").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A work folder of an export that was killed, and one still in use.
  const fs::path tmp = fs::temp_directory_path();
  fs::create_directory(tmp / "velmora_segments_Zq9Zq9");
  test_support::write_file(tmp / "velmora_segments_Zq9Zq9" / "segment_000.mp4", "x");
  fs::create_directory(tmp / "velmora_segments_Live01");
  int live = ::open((tmp / "velmora_segments_Live01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  auto r = call("merge_videos", {{"videoPaths", {(dir / "a.mp4").string(), (dir / "b.mp4").string()}},
                                 {"outputFileName", "joined.mp4"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir / ".joined.partial-dir000.mp4"));

  auto s = call("export_video_segments", {{"videoPath", (dir / "six.mp4").string()},
                                          {"segments", {{0, 1}, {2, 3}}},
                                          {"outputFileName", "cut.mp4"},
                                          {"outputDir", dir.string()}});
  ASSERT_TRUE(s.contains("ok")) << s.dump();
  EXPECT_FALSE(fs::exists(tmp / "velmora_segments_Zq9Zq9"));
  EXPECT_TRUE(fs::exists(tmp / "velmora_segments_Live01"));
  ::close(live);
  ::close(held);
  fs::remove_all(tmp / "velmora_segments_Live01");
}

namespace {

// Every command that writes a media file, each writing into `out`, its
// inputs made in `dir` (copies of a.mp4, b.mp4 and six.mp4 in both);
// transcode_audio writes into the export folder, and is a row only when
// that is `out`.
struct WriterCase {
  std::string command;
  Json args;
  fs::path output;
  bool older;  // an older file of that name is there first, and a writer would replace it
};
std::vector<WriterCase> writer_cases(const fs::path& dir, const fs::path& out, bool out_is_export_folder) {
  test_support::write_file(dir / "s.srt", "1\n00:00:00,000 --> 00:00:01,000\nHI\n");
  const std::string a = (dir / "a.mp4").string(), six = (dir / "six.mp4").string();
  const Json clip = {{"type", "video"}, {"src", six}, {"fromSeconds", 0}, {"durationSeconds", 6}, {"startFromSeconds", 0}};
  std::vector<WriterCase> cases = {
      {"burn_subtitles",
       {{"videoPath", six}, {"subtitlePath", (dir / "s.srt").string()}, {"outputPath", (out / "burned.mp4").string()},
        {"options", {{"isAudio", false}, {"overwrite", true}}}},
       out / "burned.mp4", true},
      {"compress_video", {{"videoPath", six}, {"outputPath", (out / "small.mp4").string()}, {"onlyCompress", true}},
       out / "small.mp4", false},
      {"merge_videos", {{"videoPaths", {(out / "a.mp4").string(), (out / "b.mp4").string()}}, {"outputFileName", "joined.mp4"}},
       out / "joined.mp4", false},
      {"merge_videos", {{"videoPaths", {(out / "a.mp4").string(), (out / "six.mp4").string()}}, {"outputFileName", "mixed.mp4"}},
       out / "mixed.mp4", false},
      {"export_video_segments",
       {{"videoPath", six}, {"segments", {{0, 2}, {3, 5}}}, {"outputFileName", "cut.mp4"}, {"outputDir", out.string()}},
       out / "cut.mp4", false},
      {"export_timeline",
       {{"fps", 25}, {"compositionWidth", 320}, {"compositionHeight", 240}, {"items", {clip}},
        {"outputFileName", "timeline.mp4"}, {"outputDir", out.string()}},
       out / "timeline.mp4", false},
      {"extract_audio", {{"videoPath", (out / "six.mp4").string()}}, out / "six_audio.m4a", false},
      {"merge_recording_chunks", {{"chunkPaths", {a, six}}, {"outputPath", (out / "recording.mp4").string()}},
       out / "recording.mp4", true},
  };
  if (out_is_export_folder)
    cases.push_back({"transcode_audio", {{"audioPath", six}, {"outputFileName", "speech.mp3"}, {"tempoRate", 1.0}},
                     out / "speech.mp3", false});
  for (const char* n : {"a.mp4", "b.mp4", "six.mp4"}) fs::copy_file(dir / n, out / n, fs::copy_options::overwrite_existing);
  return cases;
}

// One writer's answer after its write failed for `cause`: an error naming
// it, nothing at the output, or the older file there as it was.
void expect_failed_write(const WriterCase& c, const Json& reply, const std::string& cause, const std::string& older) {
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_NE(reply["error"].get<std::string>().find(cause), std::string::npos) << reply.dump();
  if (c.older) {
    EXPECT_EQ(test_support::read_file(c.output), older);
  } else {
    EXPECT_FALSE(fs::exists(c.output));
  }
}

}  // namespace

// Every writer on a disk with a few kilobytes left: FFmpeg 5.1 then
// reports "Error writing trailer of ...: No space left on device" and may
// still exit 0. Each answer is an error that names the cause, nothing is
// left at the output, and an older file of the same name (which a burn with
// `overwrite` and a chunk merge replace) stays as it was. The disk is the
// export folder, so the commands that write there by themselves meet it too.
TEST_F(Editing, EveryWriterOnAFullDiskFailsWithTheCauseAndKeepsTheOlderFile) {
  fs::path dir = work_with({"a.mp4", "b.mp4", "six.mp4"});
  auto exports = app_core::file_ops::get_export_dir(headless_->app());
  ASSERT_TRUE(exports) << exports.error();
  test_support::SmallTmpfs disk(*exports, 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const std::string older = "the older file of this name";
  for (const auto& c : writer_cases(dir, disk.path(), true)) {
    SCOPED_TRACE(c.command + " " + c.output.filename().string());
    if (c.older) test_support::write_file(c.output, older);
    disk.leave_free(6 * 1024);
    expect_failed_write(c, call(c.command, c.args), "No space left on device", older);
    for (const auto& n : names_in(disk.path())) EXPECT_EQ(n.find("partial"), std::string::npos) << n;
  }
}

// The same writers in the program (the invoke harness) under a file-size
// limit of a few kilobytes: FFmpeg's writes fail with EFBIG, or the limit's
// signal ends it.
TEST_F(Editing, EveryWriterPastAFileSizeLimitFailsWithTheCauseAndKeepsTheOlderFile) {
  fs::path dir = work_with({"a.mp4", "b.mp4", "six.mp4"});
  const fs::path out = home_.path() / "limited", home = home_.path() / "harness";
  fs::create_directories(out);
  fs::create_directories(home);
  const auto cases = writer_cases(dir, out, false);
  const std::string older = "the older file of this name";
  std::string requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].older) test_support::write_file(cases[i].output, older);
    requests += Json{{"id", i}, {"command", cases[i].command}, {"args", cases[i].args}}.dump() + "\n";
  }
  platform::SpawnOptions o;
  o.stdin_mode = platform::StdinMode::Pipe;
  o.unset_env = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VELMORA_LOG", "DISPLAY", "WAYLAND_DISPLAY"};
  o.set_env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}, {"TMPDIR", home.string()}};
  auto harness = platform::Process::spawn({"sh", "-c", "ulimit -f 16 && exec \"$0\"", INVOKE_EXE}, std::move(o));
  ASSERT_TRUE(harness) << harness.error();
  harness->write_stdin(requests);
  harness->close_stdin();
  const auto status = harness->wait_for(std::chrono::seconds(300));
  ASSERT_TRUE(status) << "the harness did not end";
  EXPECT_EQ(status->describe(), "exit code 0") << harness->stderr_text();
  std::map<std::size_t, Json> replies;
  std::istringstream lines(harness->stdout_text());
  for (std::string line; std::getline(lines, line);) {
    Json reply = Json::parse(line, nullptr, false);
    if (reply.is_object() && reply.contains("id")) replies[reply["id"].get<std::size_t>()] = reply;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].command + " " + cases[i].output.filename().string());
    expect_failed_write(cases[i], replies[i], "File too large", older);
  }
  for (const auto& n : names_in(out)) EXPECT_EQ(n.find("partial"), std::string::npos) << n;
}

// An FFmpeg that ends well and says nothing of a failure, but whose file
// does not read back (cut short after it was written) or is shorter than
// asked: no writer answers with it, and the older file of a burn with
// `overwrite` stays.
TEST_F(Editing, AFileThatDoesNotReadBackAsAskedIsNoSuccess) {
  fs::path dir = work_with({"a.mp4", "b.mp4", "six.mp4"});
  test_support::write_file(dir / "s.srt", "1\n00:00:00,000 --> 00:00:01,000\nHI\n");
  fs::path fake = home_.path() / "bin" / "ffmpeg";
  // Only the runs into our temporary files are spoiled, as `mode` says.
  test_support::write_file(fake, "#!/bin/bash\nlast=\"${@: -1}\"\n"
                                 "case \"$last\" in */fd/*/partial*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                 "mode=$(cat \"$(dirname \"$0\")/mode\")\n"
                                 "if [ \"$mode\" = short ]; then exec /usr/bin/ffmpeg \"${@:1:$#-1}\" -t 0.5 \"$last\"; fi\n"
                                 "/usr/bin/ffmpeg \"$@\" || exit; truncate -s 4096 \"${last#file:}\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  const std::string six = (dir / "six.mp4").string();
  const Json clip = {{"type", "video"}, {"src", six}, {"fromSeconds", 0}, {"durationSeconds", 6}, {"startFromSeconds", 0}};
  struct Case {
    std::string command;
    Json args;
    fs::path output;
  } cases[] = {
      {"burn_subtitles",
       {{"videoPath", six}, {"subtitlePath", (dir / "s.srt").string()}, {"outputPath", (dir / "burned.mp4").string()},
        {"options", {{"isAudio", false}, {"overwrite", true}}}},
       dir / "burned.mp4"},
      {"compress_video", {{"videoPath", six}, {"outputPath", "small.mp4"}, {"onlyCompress", true}}, dir / "small.mp4"},
      {"merge_videos", {{"videoPaths", {(dir / "a.mp4").string(), six}}, {"outputFileName", "joined.mp4"}},
       dir / "joined.mp4"},
      {"export_timeline",
       {{"fps", 25}, {"compositionWidth", 320}, {"compositionHeight", 240}, {"items", {clip}},
        {"outputFileName", "timeline.mp4"}, {"outputDir", dir.string()}},
       dir / "timeline.mp4"},
  };
  const struct {
    const char* mode;
    const char* says;
  } modes[] = {{"cut", "the written file is cut: "}, {"short", " lasts 0.5"}};
  for (const auto& m : modes) {
    test_support::write_file(fake.parent_path() / "mode", m.mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.mode) + " " + c.command);
      if (c.command == "burn_subtitles") test_support::write_file(c.output, "the older burn");
      auto r = call(c.command, c.args);
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_NE(r["error"].get<std::string>().find(m.says), std::string::npos) << r.dump();
      if (c.command == "burn_subtitles") {
        EXPECT_EQ(test_support::read_file(c.output), "the older burn");
      } else {
        EXPECT_FALSE(fs::exists(c.output));
      }
    }
    for (const auto& n : names_in(dir)) {
      EXPECT_EQ(n.find("partial"), std::string::npos) << n;
      EXPECT_EQ(n.find(".velmora-"), std::string::npos) << n;
    }
  }
  ::unsetenv("VELM_FFMPEG_PATH");
}
