// Slide detection through the application's real dispatch on the headless
// shell, with the real FFmpeg on slide shows made here: textured slides,
// plain colour slides and a slide shown twice, at known times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "app_core/lib/dispatch.h"
#include "app_core/slide_detection/detection.h"
#include "app_core/slide_detection/measures.h"
#include "shell/headless.h"
#include "support/generated_media.h"
#include "support/rendered_text.h"
#include "support/slide_video.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

namespace fs = std::filesystem;
namespace sd = app_core::slide_detection;
using Json = nlohmann::ordered_json;

namespace {

// Whether picture `shot` shows slide `source`: close hash and close colour.
bool shows(const fs::path& shot, const fs::path& source) {
  auto a = sd::measure_picture(shot, false), b = sd::measure_picture(source, false);
  if (!a || !b) return false;
  for (int c = 0; c < 3; ++c)
    if (std::abs(a->mean_rgb[c] - b->mean_rgb[c]) > 10) return false;
  return sd::hash_distance(a->dhash, b->dhash) <= 6;
}

class Slides : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new test_support::TempDir("velmora-slides");
    const auto& d = media_->path();
    ASSERT_TRUE(test_support::make_slide_picture(d / "a.png", 1, "320x180"));
    ASSERT_TRUE(test_support::make_slide_picture(d / "b.png", 2, "320x180"));
    ASSERT_TRUE(test_support::make_slide_picture(d / "c.png", 3, "320x180"));
    ASSERT_TRUE(test_support::make_plain_picture(d / "red.png", "red", "320x180"));
    ASSERT_TRUE(test_support::make_plain_picture(d / "blue.png", "blue", "320x180"));
    // A, B, red, blue, A again, C: changes at 3, 6, 9, 12 and 15 s.
    ASSERT_TRUE(test_support::make_slide_video(d / "talk.mp4",
                                               {{d / "a.png", 3}, {d / "b.png", 3}, {d / "red.png", 3},
                                                {d / "blue.png", 3}, {d / "a.png", 3}, {d / "c.png", 4}},
                                               10));
    test_support::write_file(d / "notes.mp4", "not a video at all");
  }
  // Lecture pictures at 1280x720: pages of dark text on white (B is A with
  // one more line, C another page) and two plain colours. Made by the tests
  // that need them.
  static void make_lecture_pictures() {
    const auto& d = media_->path();
    const std::vector<std::string> a{"Sorting algorithms", "Insertion sort works in place",
                                     "Merge sort splits the list in halves", "Quick sort picks a pivot"};
    ASSERT_TRUE(make_page(d / "page_a.png", a, 1280, 720));
    std::vector<std::string> b = a;
    b.push_back("Heap sort keeps a binary heap");
    ASSERT_TRUE(make_page(d / "page_b.png", b, 1280, 720));
    ASSERT_TRUE(make_page(d / "page_c.png", {"Summary", "Every sort has its trade-offs", "Measure before you choose"},
                          1280, 720));
    ASSERT_TRUE(test_support::make_plain_picture(d / "red720.png", "red", "1280x720"));
    ASSERT_TRUE(test_support::make_plain_picture(d / "blue720.png", "blue", "1280x720"));
  }
  // A title and lines of text, black on white.
  static bool make_page(const fs::path& out, const std::vector<std::string>& lines, int width, int height) {
    std::vector<test_support::TextLine> drawn;
    for (std::size_t i = 0; i < lines.size(); ++i)
      drawn.push_back({lines[i], width / 12, height / 8 + static_cast<int>(i) * height / 9, i == 0 ? height / 12 : height / 18});
    return test_support::render_text_image(out, drawn, width, height);
  }
  static void TearDownTestSuite() { delete media_; }
  // Whether `shot` shows the slide `source`: the same text on a light page,
  // or the same colour.
  static bool same_slide(const fs::path& shot, const fs::path& source) {
    auto m = sd::measure_picture(shot, false), want = sd::measure_picture(source, false);
    if (!m || !want) return false;
    if (m->page && want->page) return sd::page_difference(*m->page, *want->page) <= sd::kPageTextChange;
    if (m->page || want->page) return false;
    for (int c = 0; c < 3; ++c)
      if (std::abs(m->mean_rgb[c] - want->mean_rgb[c]) > 10) return false;
    return true;
  }

  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(home_.path()));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(headless_->app().create_window("main", {}));
  }

  Json call(Json args) {
    return test_support::call_command(headless_->app(), "detect_slide_transitions", std::move(args), std::chrono::seconds(120));
  }
  Json detect(Json config) { return call({{"videoPath", talk().string()}, {"config", std::move(config)}}); }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : headless_->events())
      if (e.event == "slide-detection-progress") out.push_back(e.payload);
    return out;
  }
  static fs::path talk() { return media_->path() / "talk.mp4"; }
  static fs::path picture(const char* name) { return media_->path() / name; }

  test_support::TempDir home_{"velmora-slides-home"};
  std::optional<shell::HeadlessApp> headless_;
  static test_support::TempDir* media_;
};
test_support::TempDir* Slides::media_ = nullptr;

struct Expected {
  double time;
  const char* picture;
};

TEST_F(Slides, FindsEverySlideAtItsChangeWithItsOwnPicture) {
  const Expected expected[] = {{1.0, "a.png"}, {3.0, "b.png"},  {6.0, "red.png"},
                               {9.0, "blue.png"}, {12.0, "a.png"}, {15.0, "c.png"}};
  auto r = detect(Json::object());
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const Json& result = r["ok"];
  EXPECT_EQ(result.begin().key(), "slides");
  ASSERT_EQ(result["slides"].size(), std::size(expected)) << result.dump(1);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Json& s = result["slides"][i];
    EXPECT_NEAR(s["timestamp"].get<double>(), expected[i].time, 0.15) << s.dump();
    EXPECT_TRUE(shows(s["file_path"].get<std::string>(), picture(expected[i].picture))) << s.dump();
    // Never the frame of the slide before.
    if (i > 0) {
      EXPECT_FALSE(shows(s["file_path"].get<std::string>(), picture(expected[i - 1].picture))) << s.dump();
    }
    EXPECT_EQ(fs::path(s["file_path"].get<std::string>()).filename(), s["filename"].get<std::string>());
    EXPECT_EQ(s["is_duplicate"], false);
    // The first is the sample at 1 s, the rest are scene changes.
    EXPECT_EQ(s["scene_score"].get<double>(), i == 0 ? 0.5 : 1.0);
  }
  // The samples at 11 s and 16 s repeat the blue and the C slide.
  EXPECT_EQ(result["duplicates_removed"], 2);
  EXPECT_EQ(result["total_scenes_detected"], 8);
  EXPECT_NEAR(result["video_duration"].get<double>(), 19.0, 0.2);

  std::vector<std::pair<std::string, double>> phases;
  for (const Json& p : progress()) phases.emplace_back(p["phase"], p["progress"]);
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, double>>{{"analyzing", 0.0},
                                                                  {"analyzing", 0.3},
                                                                  {"extracting", 0.4},
                                                                  {"extracting", 0.7},
                                                                  {"deduplicating", 0.8},
                                                                  {"completed", 1.0}}));
  EXPECT_EQ(progress()[1]["message"], "Extracting 8 candidate frames...");
  EXPECT_EQ(progress().back()["message"], "Done: 6 unique slides (2 duplicates removed)");
}

TEST_F(Slides, EachRunHasItsOwnFolderAndReplacesTheLastOne) {
  auto first = detect(Json::object());
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const fs::path run1 = fs::path(first["ok"]["slides"][0]["file_path"].get<std::string>()).parent_path();
  const fs::path slides_dir = run1.parent_path();
  EXPECT_EQ(slides_dir.filename(), "video_" + std::to_string(sd::video_key(talk().string())) + "_slides");
  EXPECT_EQ(slides_dir.parent_path().filename(), "screenshots");
  // Only the returned pictures stay (beside the run's lock).
  std::set<std::string> kept, present;
  for (const Json& s : first["ok"]["slides"]) kept.insert(s["filename"]);
  for (const auto& e : fs::directory_iterator(run1))
    if (e.path().filename() != ".lock") present.insert(e.path().filename().string());
  EXPECT_EQ(present, kept);

  // Beside it: a run that started earlier and still runs (its lock is
  // held), one left by a crash, one that started later, and a link.
  const fs::path running = slides_dir / "run-00000000000000000000-busy";
  const fs::path crashed = slides_dir / "run-00000000000000000000-gone";
  const fs::path later = slides_dir / "run-99999999999999999990-late";
  const fs::path outside = home_.path() / "outside";
  for (const auto& d : {running, crashed, later, outside}) fs::create_directories(d);
  test_support::write_file(outside / "keep.txt", "x");
  fs::create_directory_symlink(outside, slides_dir / "run-00000000000000000000-link");
  test_support::write_file(running / ".lock", "");
  int busy = ::open((running / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  auto second = detect(Json::object());
  ::close(busy);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  const fs::path run2 = fs::path(second["ok"]["slides"][0]["file_path"].get<std::string>()).parent_path();
  EXPECT_NE(run1, run2);
  EXPECT_FALSE(fs::exists(run1));
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(later));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  for (const Json& s : second["ok"]["slides"]) EXPECT_TRUE(fs::is_regular_file(s["file_path"].get<std::string>()));
}

TEST_F(Slides, ConfigurationChangesTheResult) {
  struct Case {
    const char* what;
    Json config;
    std::vector<Expected> slides;
  };
  const Case cases[] = {
      // No samples: the start candidate's picture comes from the screenshot service.
      {"no samples", {{"sample_interval", 0}},
       {{1.0, "a.png"}, {3.0, "b.png"}, {6.0, "red.png"}, {9.0, "blue.png"}, {12.0, "a.png"}, {15.0, "c.png"}}},
      // A tiny interval is raised, so the run ends and finds the same slides.
      {"tiny interval", {{"sample_interval", 1e-9}, {"edge_tiebreaker", true}},
       {{1.0, "a.png"}, {3.0, "b.png"}, {6.0, "red.png"}, {9.0, "blue.png"}, {12.0, "a.png"}, {15.0, "c.png"}}},
      {"max slides", {{"max_slides", 3}}, {{1.0, "a.png"}, {3.0, "b.png"}, {6.0, "red.png"}}},
      // Slides under 4 s apart are thinned away.
      {"long minimum", {{"min_slide_duration", 4.0}, {"sample_interval", 0}},
       {{1.0, "a.png"}, {6.0, "red.png"}, {12.0, "a.png"}}},
  };
  for (const auto& c : cases) {
    auto r = detect(c.config);
    ASSERT_TRUE(r.contains("ok")) << c.what << r.dump();
    const Json& got = r["ok"]["slides"];
    ASSERT_EQ(got.size(), c.slides.size()) << c.what << got.dump(1);
    for (std::size_t i = 0; i < c.slides.size(); ++i) {
      EXPECT_NEAR(got[i]["timestamp"].get<double>(), c.slides[i].time, 0.15) << c.what;
      EXPECT_TRUE(shows(got[i]["file_path"].get<std::string>(), picture(c.slides[i].picture))) << c.what << i;
    }
  }
}

// No cache folder to be had and a temporary-folder setting that names a
// file: the run still has a folder, the system's "/tmp", and never breaks.
TEST_F(Slides, WithoutACacheFolderTheRunGoesToTheSystemTemporaryFolder) {
  shell::Paths paths = shell::Paths::under(home_.path());
  paths.app_cache.clear();
  headless_.emplace(shell::AppConfig{}, paths);
  headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  ASSERT_TRUE(headless_->app().create_window("main", {}));
  const fs::path not_a_folder = home_.path() / "tmp-file";
  test_support::write_file(not_a_folder, "x");
  const fs::path slides_dir =
      fs::path("/tmp/screenshots") / ("video_" + std::to_string(sd::video_key(talk().string())) + "_slides");
  // The run's folder goes however the test ends.
  struct Removed {
    fs::path dir;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::remove(dir.parent_path(), ec);  // only when nothing else is in it
    }
  } removed{slides_dir};
  Json answer;
  {
    test_support::ScopedEnv tmpdir("TMPDIR", not_a_folder.string());
    answer = detect(Json::object());
  }
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const fs::path shot(answer["ok"]["slides"][0]["file_path"].get<std::string>());
  EXPECT_EQ(shot.parent_path().parent_path(), slides_dir);
}

TEST_F(Slides, BadInputsAreErrors) {
  const fs::path fifo = home_.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    Json args;
    std::string error_start;
  };
  const Case cases[] = {
      {{{"videoPath", "blob:http://x/1"}, {"config", Json::object()}},
       "Invalid video path: blob/data URLs cannot be processed. Use a local file path."},
      {{{"videoPath", "data:video/mp4;base64,AAAA"}, {"config", Json::object()}},
       "Invalid video path: blob/data URLs cannot be processed. Use a local file path."},
      {{{"videoPath", "https://example.invalid/v.mp4"}, {"config", Json::object()}},
       "Cannot process remote URL directly."},
      // A scene pass that fails is an error, never an empty success.
      {{{"videoPath", (media_->path() / "notes.mp4").string()}, {"config", Json::object()}},
       "Failed to execute FFmpeg scene detection: "},
      {{{"videoPath", (media_->path() / "missing.mp4").string()}, {"config", Json::object()}},
       "Failed to execute FFmpeg scene detection: "},
      // A FIFO or a folder where the video should be: refused at once.
      {{{"videoPath", fifo.string()}, {"config", Json::object()}},
       "Failed to execute FFmpeg scene detection: not a regular file: "},
      {{{"videoPath", media_->path().string()}, {"config", Json::object()}},
       "Failed to execute FFmpeg scene detection: not a regular file: "},
      {{{"videoPath", talk().string()}}, "invalid args `config` for command `detect_slide_transitions`: "},
      {{{"videoPath", talk().string()}, {"config", {{"max_slides", -1}}}},
       "invalid args `config` for command `detect_slide_transitions`: "},
  };
  for (const auto& c : cases) {
    headless_->clear_events();
    auto r = call(c.args);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"].get<std::string>().substr(0, c.error_start.size()), c.error_start) << r.dump();
  }
  // A failed run leaves no folder of its own behind.
  for (const auto& e : fs::recursive_directory_iterator(home_.path()))
    EXPECT_EQ(e.path().filename().string().rfind("run-", 0), std::string::npos) << e.path();
}

// A lecture of text pages, where the hash alone cannot tell a page from the
// same page with one more line; a page shown again after another; plain
// colour slides; and moving content (a talking head) between slides.
TEST_F(Slides, TextPagesThatDifferByALineAreDifferentSlides) {
  make_lecture_pictures();
  const auto& d = media_->path();
  // The fixture is the hard case: A and B hash within the repeat distance.
  auto a = sd::measure_picture(d / "page_a.png", false), b = sd::measure_picture(d / "page_b.png", false);
  ASSERT_TRUE(a && b && a->page && b->page);
  ASSERT_LE(sd::hash_distance(a->dhash, b->dhash), 7);

  const fs::path lecture = home_.path() / "lecture.mp4";
  ASSERT_TRUE(test_support::make_lecture_video(lecture,
                                               {{d / "page_a.png", 9},
                                                {d / "page_b.png", 10},
                                                {d / "page_a.png", 10},
                                                {d / "red720.png", 5},
                                                {d / "blue720.png", 5},
                                                {{}, 10, "testsrc2"},
                                                {d / "page_c.png", 10}},
                                               1280, 720, 10));
  auto r = call({{"videoPath", lecture.string()}, {"config", Json::object()}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const Json& slides = r["ok"]["slides"];

  // Which of the pictures a slide shows: the same text on a page, or the
  // same colour.
  const std::pair<const char*, std::pair<double, double>> shown[] = {
      {"page_a.png", {0, 9}},      {"page_b.png", {9, 19}},     {"page_a.png", {19, 29}},
      {"red720.png", {29, 34}},    {"blue720.png", {34, 39}},   {"page_c.png", {49, 59}}};
  std::size_t next = 0;
  for (const Json& s : slides) {
    const double t = s["timestamp"].get<double>();
    const fs::path shot = s["file_path"].get<std::string>();
    if (next < std::size(shown) && same_slide(shot, d / shown[next].first)) {
      EXPECT_GE(t, shown[next].second.first) << shown[next].first;
      EXPECT_LT(t, shown[next].second.second) << shown[next].first;
      ++next;
      continue;
    }
    // Anything else can only be a picture of the moving part.
    EXPECT_GE(t, 39.0) << s.dump();
    EXPECT_LT(t, 49.0) << s.dump();
  }
  EXPECT_EQ(next, std::size(shown)) << slides.dump(1);
}

// A page whose text changes between samples (a line rewritten at 4 s and
// another at 6.5 s) and red giving way to a blue of much the same
// brightness: every slide is found, at the time it appears, within one look
// of the picture measure (a quarter second) and one frame.
TEST_F(Slides, TextAndColourChangesAreFoundWhenTheyHappen) {
  const fs::path d = home_.path();
  const std::vector<std::string> first{"Graph search", "Breadth first visits by layers", "Depth first follows a path",
                                       "Both run in linear time"};
  std::vector<std::string> second = first, third = first;
  second[2] = "Depth first backtracks at dead ends";
  third[2] = second[2];
  third[3] = "Dijkstra adds weights to the edges";
  ASSERT_TRUE(make_page(d / "p1.png", first, 1280, 720));
  ASSERT_TRUE(make_page(d / "p2.png", second, 1280, 720));
  ASSERT_TRUE(make_page(d / "p3.png", third, 1280, 720));
  ASSERT_TRUE(make_page(d / "p4.png", {"Questions", "Office hours on Thursday"}, 1280, 720));
  // Red (luma about 83) and blue (about 82): the scene score barely moves.
  ASSERT_TRUE(test_support::make_plain_picture(d / "red.png", "0xE61414", "1280x720"));
  ASSERT_TRUE(test_support::make_plain_picture(d / "blue.png", "0x2846FF", "1280x720"));
  const fs::path lecture = d / "deck.mp4";
  ASSERT_TRUE(test_support::make_lecture_video(lecture,
                                               {{d / "p1.png", 4},
                                                {d / "p2.png", 2.5},
                                                {d / "p3.png", 4},
                                                {d / "red.png", 3.5},
                                                {d / "blue.png", 4},
                                                {d / "p4.png", 6}},
                                               1280, 720, 10));
  const std::pair<const char*, double> truth[] = {{"p1.png", 0},    {"p2.png", 4},  {"p3.png", 6.5},
                                                  {"red.png", 10.5}, {"blue.png", 14}, {"p4.png", 18}};
  const double look = 1.0 / sd::kMeasureRate, frame = 0.1;
  for (const Json& config : {Json::object(), Json{{"sample_interval", 0}}}) {
    SCOPED_TRACE(config.dump());
    auto r = call({{"videoPath", lecture.string()}, {"config", config}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const Json& slides = r["ok"]["slides"];
    ASSERT_EQ(slides.size(), std::size(truth)) << slides.dump(1);
    for (std::size_t i = 0; i < std::size(truth); ++i) {
      const double t = slides[i]["timestamp"].get<double>();
      EXPECT_TRUE(same_slide(slides[i]["file_path"].get<std::string>(), d / truth[i].first))
          << truth[i].first << " " << slides[i].dump();
      if (i == 0) {
        EXPECT_LE(t, 1.0);  // the start candidate
        continue;
      }
      EXPECT_GE(t, truth[i].second - frame / 2) << truth[i].first;
      EXPECT_LE(t, truth[i].second + look + frame) << truth[i].first;
    }
  }
}

TEST_F(Slides, RepeatsAreJudgedAgainstTheLastKeptPicture) {
  make_lecture_pictures();
  const auto& d = media_->path();
  ASSERT_TRUE(test_support::make_plain_picture(d / "red2.png", "0xF8000A", "320x180"));
  ASSERT_TRUE(test_support::make_plain_picture(d / "grey.png", "0xC8C8C8", "320x180"));
  // Grey with a few thin dark lines: the same hash and nearly the same colour, more edges.
  ASSERT_TRUE(test_support::make_media({"-i", (d / "grey.png").string(), "-vf",
                                        "drawbox=y=40:w=iw:h=2:c=0x505050:t=fill,drawbox=y=80:w=iw:h=2:c=0x505050:"
                                        "t=fill,drawbox=y=120:w=iw:h=2:c=0x505050:t=fill",
                                        (d / "lined.png").string()}));
  struct Case {
    const char* what;
    std::vector<const char*> pictures;  // nullptr: a picture that was not made
    bool edge_tiebreaker;
    std::vector<double> kept_scores;
    uint64_t repeats;
  };
  const Case cases[] = {
      {"same slide twice", {"a.png", "a.png", "b.png"}, false, {0, 2}, 1},
      {"plain slides of different colours", {"red.png", "blue.png", "red.png"}, false, {0, 1, 2}, 0},
      {"nearly the same colour", {"red.png", "red2.png"}, false, {0}, 1},
      {"failed pictures count for the score", {"a.png", nullptr, "b.png"}, false, {0, 2}, 0},
      {"lines without the edge test", {"grey.png", "lined.png"}, false, {0}, 1},
      {"lines with the edge test", {"grey.png", "lined.png"}, true, {0, 1}, 0},
      // A picture that cannot be read counts as new and leaves the reference alone.
      {"unreadable picture", {"a.png", "notes.mp4", "a.png"}, false, {0, 1}, 1},
      // Text pages: one line more is another slide, and the page shown
      // again after it is new against the last kept one.
      {"pages that differ by a line", {"page_a.png", "page_b.png", "page_a.png"}, false, {0, 1, 2}, 0},
      {"the same page twice", {"page_a.png", "page_a.png", "page_c.png"}, false, {0, 2}, 1},
  };
  for (const auto& c : cases) {
    std::vector<sd::SlidePicture> pictures;
    std::vector<double> scores;
    for (std::size_t i = 0; i < c.pictures.size(); ++i) {
      scores.push_back(static_cast<double>(i));
      if (c.pictures[i])
        pictures.push_back({static_cast<double>(i), (d / c.pictures[i]).string(), c.pictures[i], true});
      else
        pictures.push_back({static_cast<double>(i), "", "", false});
    }
    sd::SlideDetectionSettings settings;
    settings.edge_tiebreaker = c.edge_tiebreaker;
    auto out = sd::remove_repeats(pictures, scores, settings);
    std::vector<double> kept;
    for (const auto& s : out.slides) kept.push_back(s.scene_score);
    EXPECT_EQ(kept, c.kept_scores) << c.what;
    EXPECT_EQ(out.duplicates_removed, c.repeats) << c.what;
  }
}

}  // namespace

// The cache on a disk that fills at each moment of a run (a real tmpfs,
// filled by another program to less room each time): either every slide
// comes back with a whole picture, or the command fails naming the cause.
// Never an answer with a slide left out.
TEST_F(Slides, AFullDiskFailsWithItsCauseAndNeverLeavesASlideOut) {
  test_support::SmallTmpfs disk(home_.path() / "disk", 4u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const fs::path config = shell::Paths::under(home_.path()).app_data / "cache_config.json";
  fs::create_directories(config.parent_path());
  test_support::write_file(config, "{\"custom_cache_dir\": \"" + disk.path().string() + "\"}");
  bool failed = false, whole = false;
  for (std::size_t room : {0u, 8u << 10, 32u << 10, 57344u, 96u << 10, 160u << 10, 256u << 10, 3u << 20}) {
    SCOPED_TRACE(std::to_string(room) + " bytes free");
    std::error_code ec;
    fs::remove_all(disk.path() / "screenshots", ec);
    fs::remove(disk.path() / "filler", ec);
    const std::size_t fill = disk.free_bytes() > room ? disk.free_bytes() - room : 0;
    if (fill > 0) {
      ASSERT_EQ(test_support::run_program({"fallocate", "-l", std::to_string(fill), (disk.path() / "filler").string()})
                    .exit_code,
                0);
    }
    auto r = detect(Json::object());
    if (r.contains("error")) {
      failed = true;
      EXPECT_NE(r["error"].get<std::string>().find("No space left on device"), std::string::npos) << r.dump();
      continue;
    }
    whole = true;
    ASSERT_EQ(r["ok"]["slides"].size(), 6u) << r.dump(1);
    for (const Json& s : r["ok"]["slides"])
      EXPECT_TRUE(sd::measure_picture(s["file_path"].get<std::string>(), false)) << s.dump();
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(whole);
}
