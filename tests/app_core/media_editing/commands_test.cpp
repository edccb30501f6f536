// The editing commands through the application's real dispatch on the
// headless shell, with the real FFmpeg and FFprobe on media made here:
// durations, streams and loudness of the results are checked by FFprobe,
// and a failed run never leaves a file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/generated_media.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::make_media;
using test_support::media_duration;
using test_support::stream_types;

namespace {

class Editing : public ::testing::Test {
 protected:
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
    // A steady tone at a known level for loudness checks.
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-af", "volume=-10dB", "-c:a",
                            "pcm_s16le", "-ar", "44100", m("tone.wav")}));
    test_support::write_file(media_->path() / "broken.mp4", "not a video at all");
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(home_.path()));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(headless_->app().create_window("main", {}));
  }

  Json call(const std::string& command, Json args) {
    auto reply = headless_->app()
                     .invoke(shell::InvokeMessage::from_wire(command, std::move(args)))
                     .wait_for(std::chrono::seconds(120));
    if (!reply) return Json{{"error", "no reply"}};
    if (*reply) return Json{{"ok", (**reply).value()}};
    return Json{{"error", reply->error()}};
  }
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

  test_support::TempDir home_{"velmora-editing-home"};
  std::optional<shell::HeadlessApp> headless_;
  static test_support::TempDir* media_;
};
test_support::TempDir* Editing::media_ = nullptr;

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
  auto r = call("export_timeline", {{"fps", 25},
                                    {"compositionWidth", 320},
                                    {"compositionHeight", 240},
                                    {"items", {fast, quiet, plain}},
                                    {"outputFileName", "timeline.mp4"},
                                    {"outputDir", dir.string()}});
  ASSERT_EQ(r["ok"], (dir / "timeline.mp4").string()) << r.dump();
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
}
