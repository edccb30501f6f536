// Subtitles read from a video's frames: the merge and sampling rules by
// tables, and the whole command on a video FFmpeg draws known lines into at
// known times, read by the real ONNX Runtime.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "app_core/lib/dispatch.h"
#include "app_core/ocr/subtitles.h"
#include "ocr_fixture.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"

using namespace ocr_test;
using namespace app_core::ocr;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

TEST(SubtitleMerge, RunsOfAlikeTextBecomeOneSubtitle) {
  const struct {
    const char* name;
    std::vector<FrameText> frames;
    double interval, threshold;
    std::vector<std::tuple<double, double, std::string>> expected;
  } cases[] = {
      {"gap closes", {{"A", 0}, {"A", 1}, {"", 2}, {"B", 3}}, 1.0, 0.8, {{0, 2, "A"}, {3, 4, "B"}}},
      {"longer text wins", {{"Hello world", 0}, {"Hello world!", 1}}, 1.0, 0.8, {{0, 2, "Hello world!"}}},
      {"shifted text is new", {{"ABCDE", 0}, {"XABCDE", 1}}, 1.0, 0.8, {{0, 1, "ABCDE"}, {1, 2, "XABCDE"}}},
      {"threshold 0 joins all, earliest longest", {{"aa", 0}, {"bb", 1}, {"c", 2}}, 1.0, 0.0, {{0, 3, "aa"}}},
      {"equal similarity joins", {{"abcd", 0}, {"abce", 2}}, 2.0, 0.75, {{0, 4, "abcd"}}},
      {"wide interval", {{"", 0}, {"late", 14.4}}, 7.2, 0.8, {{14.4, 21.6, "late"}}},
      {"nothing", {}, 1.0, 0.8, {}},
  };
  for (const auto& c : cases) {
    const auto subs = merge_frame_texts(c.frames, c.interval, c.threshold);
    ASSERT_EQ(subs.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      EXPECT_EQ(subs[i].index, i + 1) << c.name;
      EXPECT_DOUBLE_EQ(subs[i].start_time, std::get<0>(c.expected[i])) << c.name;
      EXPECT_DOUBLE_EQ(subs[i].end_time, std::get<1>(c.expected[i])) << c.name;
      EXPECT_EQ(subs[i].text, std::get<2>(c.expected[i])) << c.name;
    }
  }
}

TEST(SubtitleSampling, AtMostAboutFiveHundredFramesAndTimeLimitsThatGrow) {
  const struct {
    double duration, requested, interval;
    std::uint64_t expected;
    const char* fps;
  } cases[] = {
      {120, 1.0, 1.0, 120, "1.0000"},
      {500, 1.0, 1.0, 500, "1.0000"},
      {501, 1.0, 1.002, 500, "0.9980"},
      {3600, 1.0, 7.2, 500, "0.1389"},
      {3600, 10.0, 10.0, 360, "0.1000"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_sampling(c.duration, c.requested);
    EXPECT_NEAR(plan.interval, c.interval, 1e-12) << c.duration;
    EXPECT_EQ(plan.expected_frames, c.expected) << c.duration;
    char fps[32];
    std::snprintf(fps, sizeof fps, "%.4f", plan.fps);
    EXPECT_STREQ(fps, c.fps) << c.duration;
  }
  EXPECT_EQ(frame_pass_timeout_secs(60), 330u);
  EXPECT_GT(frame_pass_timeout_secs(4 * 3600), 300u + 3600u);
  EXPECT_EQ(frame_pass_timeout_secs(std::nan("")), 300u);
  EXPECT_EQ(utf8_tail("ab\xE5\xAD\x97", 2), "");  // never starts inside a character
  EXPECT_EQ(utf8_tail("ab\xE5\xAD\x97", 3), "\xE5\xAD\x97");
  EXPECT_EQ(utf8_tail("abc", 500), "abc");
}

namespace {

class VideoSubtitles : public ::testing::Test {
 protected:
  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(dir_ / "root"));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    models_ = dir_ / "root" / "data" / "ocr_models";
  }
  void TearDown() override { ::unsetenv("VELMORA_OCR_MODEL_SIZES"); }
  Json call(Json args) {
    return test_support::call_command(headless_->app(), "extract_video_subtitles", std::move(args), std::chrono::seconds(180));
  }
  void ready() {
    make_model_folder(models_);
    expect_model_sizes_of(models_);
    ASSERT_TRUE(headless_->app().create_window("main", shell::WindowConfig{}));
  }

  TempDir dir_{"velmora-subocr"};
  fs::path models_;
  std::optional<shell::HeadlessApp> headless_;
};

}  // namespace

TEST_F(VideoSubtitles, ReadsBurnedInLinesWithTheirTimes) {
  ready();
  const auto video = dir_ / "lines.mp4";
  ASSERT_TRUE(test_support::render_text_video(video,
                                              {{"First subtitle", 40, 50, 48, 1.0, 3.0, test_support::kMonoFont},
                                               {"Second line here", 40, 50, 48, 4.0, 6.5, test_support::kMonoFont}},
                                              8.0));
  const double interval = 0.5;
  auto reply = call({{"videoPath", video.string()}, {"config", {{"sample_interval", interval}, {"languages", Json::array()}}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const auto& r = reply["ok"];
  ASSERT_EQ(r["subtitles"].size(), 2u) << r.dump();
  const struct {
    std::string text;
    double start, end;
  } expected[] = {{"First subtitle", 1.0, 3.0}, {"Second line here", 4.0, 6.5}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& s = r["subtitles"][i];
    EXPECT_EQ(s["index"], i + 1);
    EXPECT_EQ(s["text"], expected[i].text);
    EXPECT_NEAR(s["start_time"].get<double>(), expected[i].start, interval) << s.dump();
    EXPECT_NEAR(s["end_time"].get<double>(), expected[i].end, interval) << s.dump();
  }
  EXPECT_EQ(r["total_frames_sampled"].get<std::uint64_t>(),
            r["frames_skipped"].get<std::uint64_t>() + r["frames_ocred"].get<std::uint64_t>());
  EXPECT_GE(r["total_frames_sampled"].get<std::uint64_t>(), 15u);
  EXPECT_GT(r["frames_skipped"].get<std::uint64_t>(), 0u);  // unchanged frames are not read again

  const auto texts = event_payloads(*headless_, "subtitle-ocr-text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["text"], "First subtitle");
  const auto phases = event_payloads(*headless_, "subtitle-ocr-progress");
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(phases.front().dump().rfind(R"({"phase":"extracting","progress":0.05,)", 0), 0u) << phases.front().dump();
  EXPECT_EQ(phases.back()["phase"], "completed");
  // The run's frames went with it, and so did the folder that held them.
  EXPECT_TRUE(fs::is_empty(dir_ / "root" / "tmp"));
}

// A talk on a still grey background: a line ends and the next comes after a
// gap, then two lines follow each other at the same instant. Every line has
// to be read with its own start and end, at a small frame size comparing the
// whole frame and at a large one comparing only the subtitle region (the
// measure itself is checked at both sizes both ways by the frame tests),
// and in small sans text, whose words keep their spaces through the
// sampled JPEG frames.
TEST_F(VideoSubtitles, EveryLineOnAStillBackgroundWithItsStartAndEnd) {
  ready();
  const struct {
    const char* what;
    int width, height, text_size;
    std::optional<Json> region;
    const char* font = test_support::kMonoFont;
  } cases[] = {
      {"854x480, whole frame", 854, 480, 32, std::nullopt},
      {"1920x1080, bottom region", 1920, 1080, 64, Json{{"x", 0.0}, {"y", 0.6}, {"width", 1.0}, {"height", 0.4}}},
      {"854x480, small sans text", 854, 480, 18, std::nullopt, test_support::kTextFont},
  };
  const struct {
    std::string text;
    double start, end;
  } expected[] = {{"First line here", 0.0, 2.0}, {"Then a second one", 4.0, 7.0}, {"Third follows at once", 7.0, 10.0}};
  const double interval = 0.5;
  for (const auto& c : cases) {
    headless_->clear_events();
    const auto video = dir_ / (std::to_string(c.width) + "x" + std::to_string(c.height) + "-" +
                               std::to_string(c.text_size) + ".mp4");
    std::vector<test_support::TextLine> lines;
    for (const auto& e : expected)
      lines.push_back({e.text, c.width / 10, c.height * 3 / 4, c.text_size, e.start, e.end, c.font});
    ASSERT_TRUE(test_support::render_text_video(video, lines, 10.0, c.width, c.height, 10, "0x808080"));
    Json config = {{"sample_interval", interval}, {"languages", Json::array()}};
    if (c.region) config["region"] = *c.region;
    auto reply = call({{"videoPath", video.string()}, {"config", config}});
    ASSERT_TRUE(reply.contains("ok")) << c.what << ": " << reply.dump();
    const auto& r = reply["ok"];
    ASSERT_EQ(r["subtitles"].size(), std::size(expected)) << c.what << ": " << r.dump();
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      const auto& sub = r["subtitles"][i];
      EXPECT_EQ(sub["text"], expected[i].text) << c.what;
      EXPECT_NEAR(sub["start_time"].get<double>(), expected[i].start, interval) << c.what << ": " << sub.dump();
      EXPECT_NEAR(sub["end_time"].get<double>(), expected[i].end, interval) << c.what << ": " << sub.dump();
    }
    // Unchanged frames are still skipped: the changes are at 0, 2, 4 and 7 s.
    EXPECT_EQ(r["total_frames_sampled"], 20) << c.what;
    EXPECT_GE(r["frames_skipped"].get<std::uint64_t>(), 12u) << c.what << ": " << r.dump();
  }
}

// A minute sampled every 0.1 s gives 600 frames, so the samples are widened
// to 0.12 s apart; a subtitle still ends at its last frame plus the 0.1 s
// asked for (its start and its last frame both lie on the 0.12 s grid).
TEST_F(VideoSubtitles, EndsUseTheRequestedIntervalWhenSamplesAreWidened) {
  ready();
  const auto video = dir_ / "minute.mp4";
  ASSERT_TRUE(test_support::render_text_video(video, {{"A long minute", 20, 50, 44, 1.0, 6.0, test_support::kMonoFont}},
                                              60.0));
  auto reply = call({{"videoPath", video.string()}, {"config", {{"sample_interval", 0.1}, {"languages", Json::array()}}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const auto& r = reply["ok"];
  EXPECT_EQ(r["total_frames_sampled"], 500);
  ASSERT_EQ(r["subtitles"].size(), 1u) << r.dump();
  const auto& sub = r["subtitles"][0];
  EXPECT_EQ(sub["text"], "A long minute");
  const double start = sub["start_time"].get<double>(), end = sub["end_time"].get<double>();
  const double last_frame = end - 0.1;
  EXPECT_NEAR(start / 0.12, std::round(start / 0.12), 1e-6) << sub.dump();
  EXPECT_NEAR(last_frame / 0.12, std::round(last_frame / 0.12), 1e-6) << sub.dump();
  EXPECT_NEAR(last_frame, 6.0, 0.25) << sub.dump();
}

TEST_F(VideoSubtitles, RefusalsInTheirOrder) {
  // No models and no system recognizers: refused before anything else.
  EXPECT_EQ(call({{"videoPath", "https://example.com/v.mp4"}, {"config", Json::object()}}),
            (Json{{"error", "OcrModelsRequired"}}));
  make_model_folder(models_);
  expect_model_sizes_of(models_);
  EXPECT_EQ(call({{"videoPath", "https://example.com/v.mp4"}, {"config", Json::object()}}),
            (Json{{"error", "Cannot process remote URL. Please download the video first."}}));
  EXPECT_EQ(call({{"videoPath", (dir_ / "v.mp4").string()}, {"config", Json::object()}}),
            (Json{{"error", "No content window available"}}));
  ASSERT_TRUE(headless_->app().create_window("main", shell::WindowConfig{}));
  auto missing = call({{"videoPath", (dir_ / "absent.mp4").string()}, {"config", Json::object()}});
  EXPECT_TRUE(missing.contains("error")) << missing.dump();
  EXPECT_EQ(call({{"videoPath", "x"}, {"config", nullptr}}),
            (Json{{"error", "invalid args `config` for command `extract_video_subtitles`: invalid type: null, "
                            "expected struct SubtitleOcrConfig"}}));
  EXPECT_TRUE(event_payloads(*headless_, "subtitle-ocr-progress").empty());
}

// A video without text, also under a folder whose path holds "%": the
// frames are sampled into a work folder under the program's temporary
// folder, whose path FFmpeg reads as a numbered-file pattern, so a "%" in
// it (as in "100%d") must be taken literally for every frame to be read back.
TEST_F(VideoSubtitles, AVideoWithoutTextGivesNoSubtitles) {
  for (const char* root : {"root", "100%d %06d %%"}) {
    SCOPED_TRACE(root);
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(dir_ / root));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    models_ = dir_ / root / "data" / "ocr_models";
    ready();
    const auto video = dir_ / "blank.mp4";
    ASSERT_TRUE(test_support::render_text_video(video, {}, 3.0));
    auto reply = call({{"videoPath", video.string()}, {"config", {{"sample_interval", 1}}}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["subtitles"], Json::array());
    EXPECT_EQ(reply["ok"]["total_frames_sampled"], 3);
    EXPECT_EQ(reply["ok"]["frames_ocred"], 1);  // the first frame; the rest do not change
  }
}

// FFmpeg first in line (VELM_FFMPEG_PATH) is a stand-in that runs the real
// one and then, ending well, cuts its last frame or removes it: neither run
// reads the rest as the whole video.
TEST_F(VideoSubtitles, FramesFfmpegDidNotLeaveWholeAreAFailure) {
  ready();
  const auto video = dir_ / "blank.mp4";
  ASSERT_TRUE(test_support::render_text_video(video, {}, 3.0));
  const struct {
    const char* what;
    const char* action;  // on "$last", the last frame
    const char* error;
  } rows[] = {
      {"last frame cut", "head -c 600 \"$last\" > \"$last.x\" && mv \"$last.x\" \"$last\"", "FFmpeg wrote frame 3 of 3 cut"},
      {"last frame gone", "rm -f \"$last\"", "FFmpeg reported 3 frames, 2 are there"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path standin = dir_ / "tools" / "ffmpeg";
    fs::create_directories(standin.parent_path());
    test_support::write_file(standin, std::string("#!/bin/sh\n/usr/bin/ffmpeg \"$@\"; rc=$?\n"
                                                  "for a in \"$@\"; do out=\"$a\"; done\n"
                                                  "dir=$(dirname \"${out#file:}\")\n"
                                                  "last=$(ls \"$dir\"/frame_*.jpg 2>/dev/null | tail -n 1)\n"
                                                  "[ -n \"$last\" ] && ") +
                                          row.action + "\nexit $rc\n");
    fs::permissions(standin, fs::perms::owner_all);
    ::setenv("VELM_FFMPEG_PATH", standin.c_str(), 1);
    auto reply = call({{"videoPath", video.string()}, {"config", {{"sample_interval", 1}}}});
    ::unsetenv("VELM_FFMPEG_PATH");
    EXPECT_EQ(reply, (Json{{"error", row.error}})) << reply.dump();
    EXPECT_TRUE(fs::is_empty(dir_ / "root" / "tmp"));
  }
}

// The temporary folder is shared with every other user: one who made
// "velmora_subtitle_ocr" there first (a folder of theirs, open to all) owns
// the folder the frames would be sampled into and could rename this run's
// folder away and put a link to a folder they read in its place. The run
// makes its own folder in the temporary folder itself; nothing is made in
// theirs, and their folder is left as it was.
TEST_F(VideoSubtitles, AFolderAnotherUserMadeInTheTemporaryFolderGetsNothing) {
  ready();
  const fs::path tmp = dir_ / "root" / "tmp";
  const fs::path planted = tmp / "velmora_subtitle_ocr";
  fs::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  fs::permissions(planted, fs::perms::all);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, planted.c_str(), IN_CREATE | IN_MOVED_TO), 0);

  const auto video = dir_ / "line.mp4";
  ASSERT_TRUE(test_support::render_text_video(video, {{"Only line", 40, 50, 48, 0.5, 2.0, test_support::kMonoFont}}, 2.5));
  auto reply = call({{"videoPath", video.string()}, {"config", {{"sample_interval", 0.5}, {"languages", Json::array()}}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["subtitles"].size(), 1u) << reply.dump();

  char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  ::close(watch);
  EXPECT_LT(got, 0) << "something was made in the other user's folder";
  EXPECT_TRUE(fs::is_directory(planted));
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(tmp)) left += e.path() != planted;
  EXPECT_EQ(left, 0u) << "the run's own folder went with it";
}
