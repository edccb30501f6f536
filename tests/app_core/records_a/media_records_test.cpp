/*
 * Pins how subtitle burning, video segment, timeline and slide detection records are read from
 * JSON, and how slide results, progress steps and an audio path are written. Table rows send a
 * value through a reader and compare the text written back, or the ERR line. The plain tests then
 * cover the stages around reading: fetching an argument by its key, filling absent slide settings
 * through resolve, and writing results. Slide records use snake_case keys while the burn and
 * timeline records use camelCase, and a key in the wrong style counts as unknown.
 */
#include "app_core/ffmpeg_ops/records.h"
#include "app_core/slide_detection/records.h"

#include <cmath>

#include "record_cases.h"

namespace {

using namespace app_core::ffmpeg_ops;
using namespace app_core::slide_detection;
using records_a::RecordCase;
using records_a::reread_value;

// Holds no state of its own; it ties the rows below to RecordCase under a suite name.
class MediaRecords : public ::testing::TestWithParam<RecordCase> {};

// The rows here all go through reread_value, so the input is a parsed value before a record is
// read from it. That is why an overlong array is reported with its full length, such as 10.
TEST_P(MediaRecords, ReadsArguments) { records_a::expect_case(GetParam()); }

// Shared by the row that gives only isAudio and the row with an eight-element array, which shows
// that both lead to the same record. Seven fields are null when absent; overwrite is a plain
// boolean and becomes false.
constexpr const char* kBurnDefaults =
    R"({"isAudio":false,"isVertical":null,"cover":null,"fontSize":null,"language":null,"videoSize":null,"fontName":null,"previewOffsetSec":null,"overwrite":false})";

// An array may leave off only a trailing field that has a default: eight burn elements fill
// overwrite with false, but seven fail, although an absent previewOffsetSec is fine in an object.
// An explicit null for overwrite fails too. The fontSize 2147483648 is one past the largest i32.
// Whole numbers read into f64 fields come back with a decimal, so end 2 is written as 2.0. The
// timeline type is a string or a map with exactly one key whose value is null, so {"audio":null}
// reads like "audio". Lists may mix array and object records.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaRecords,
    ::testing::Values(
        RecordCase{"burn isAudio only", reread_value<BurnSubtitlesOptions>,
                   R"({"isAudio":false})", kBurnDefaults},
        RecordCase{"burn all keys", reread_value<BurnSubtitlesOptions>,
                   R"({"overwrite":true,"previewOffsetSec":1,"fontName":"Noto","videoSize":"1920x1080","language":"zh","fontSize":-3,"cover":"/c.png","isVertical":true,"isAudio":true})",
                   R"({"isAudio":true,"isVertical":true,"cover":"/c.png","fontSize":-3,"language":"zh","videoSize":"1920x1080","fontName":"Noto","previewOffsetSec":1.0,"overwrite":true})"},
        RecordCase{"burn without isAudio", reread_value<BurnSubtitlesOptions>,
                   R"({"overwrite":true})", "ERR: missing field `isAudio`"},
        RecordCase{"burn array of eight", reread_value<BurnSubtitlesOptions>,
                   R"([false,null,null,null,null,null,null,null])", kBurnDefaults},
        RecordCase{"burn array of seven", reread_value<BurnSubtitlesOptions>,
                   R"([false,null,null,null,null,null,null])",
                   "ERR: invalid length 7, expected struct BurnSubtitlesOptions with 9 elements"},
        RecordCase{"burn array of ten", reread_value<BurnSubtitlesOptions>,
                   R"([false,null,null,null,null,null,null,null,false,1])",
                   "ERR: invalid length 10, expected fewer elements in array"},
        RecordCase{"burn overwrite null", reread_value<BurnSubtitlesOptions>,
                   R"({"isAudio":false,"overwrite":null})",
                   "ERR: invalid type: null, expected a boolean"},
        RecordCase{"burn fontSize fraction", reread_value<BurnSubtitlesOptions>,
                   R"({"isAudio":false,"fontSize":20.5})",
                   "ERR: invalid type: floating point `20.5`, expected i32"},
        RecordCase{"burn fontSize beyond i32", reread_value<BurnSubtitlesOptions>,
                   R"({"isAudio":false,"fontSize":2147483648})",
                   "ERR: invalid value: integer `2147483648`, expected i32"},
        RecordCase{"burn preview offset as string", reread_value<BurnSubtitlesOptions>,
                   R"({"isAudio":false,"previewOffsetSec":"5"})",
                   "ERR: invalid type: string \"5\", expected f64"},
        RecordCase{"burn as string", reread_value<BurnSubtitlesOptions>, R"("x")",
                   "ERR: invalid type: string \"x\", expected struct BurnSubtitlesOptions"},

        RecordCase{"segment", reread_value<VideoSegment>, R"({"end":2,"start":0.5})",
                   R"({"start":0.5,"end":2.0})"},
        RecordCase{"segment array", reread_value<VideoSegment>, "[1,2.25]",
                   R"({"start":1.0,"end":2.25})"},
        RecordCase{"segment short", reread_value<VideoSegment>, "[1]",
                   "ERR: invalid length 1, expected struct VideoSegment with 2 elements"},
        RecordCase{"segments list", reread_value<std::vector<VideoSegment>>,
                   R"([[0,1],{"start":2,"end":3}])",
                   R"([{"start":0.0,"end":1.0},{"start":2.0,"end":3.0}])"},

        RecordCase{"timeline video", reread_value<TimelineExportItem>,
                   R"({"type":"video","src":"/v.mp4","fromSeconds":0,"durationSeconds":2.5,"startFromSeconds":1})",
                   R"({"type":"video","src":"/v.mp4","fromSeconds":0.0,"durationSeconds":2.5,"startFromSeconds":1.0,"playbackRate":null,"decibelAdjustment":null,"includeAudio":null})"},
        RecordCase{"timeline type as map", reread_value<TimelineExportItem>,
                   R"({"type":{"audio":null},"src":"https://x/a.mp3","fromSeconds":1,"durationSeconds":2,"startFromSeconds":0,"playbackRate":1.5,"decibelAdjustment":-3,"includeAudio":false})",
                   R"({"type":"audio","src":"https://x/a.mp3","fromSeconds":1.0,"durationSeconds":2.0,"startFromSeconds":0.0,"playbackRate":1.5,"decibelAdjustment":-3.0,"includeAudio":false})"},
        RecordCase{"timeline unknown type", reread_value<TimelineExportItem>,
                   R"({"type":"image","src":"a","fromSeconds":0,"durationSeconds":1,"startFromSeconds":0})",
                   "ERR: unknown variant `image`, expected `video` or `audio`"},
        RecordCase{"timeline type map with value", reread_value<TimelineExportItem>,
                   R"({"type":{"audio":1},"src":"a","fromSeconds":0,"durationSeconds":1,"startFromSeconds":0})",
                   "ERR: invalid type: integer `1`, expected unit"},
        RecordCase{"timeline type map with two keys", reread_value<TimelineExportItem>,
                   R"({"type":{"audio":null,"video":null},"src":"a","fromSeconds":0,"durationSeconds":1,"startFromSeconds":0})",
                   "ERR: invalid value: map, expected map with a single key"},
        RecordCase{"timeline type number", reread_value<TimelineExportItem>,
                   R"({"type":1,"src":"a","fromSeconds":0,"durationSeconds":1,"startFromSeconds":0})",
                   "ERR: invalid type: integer `1`, expected string or map"},
        RecordCase{"timeline array of seven", reread_value<TimelineExportItem>,
                   R"(["video","a",0,1,0,null,null])",
                   "ERR: invalid length 7, expected struct TimelineExportItem with 8 elements"},

        RecordCase{"slides empty object", reread_value<SlideDetectionConfig>, "{}",
                   R"({"scene_threshold":null,"dedup_similarity":null,"min_slide_duration":null,"max_slides":null,"sample_interval":null,"edge_tiebreaker":null})"},
        RecordCase{"slides six nulls", reread_value<SlideDetectionConfig>,
                   "[null,null,null,null,null,null]",
                   R"({"scene_threshold":null,"dedup_similarity":null,"min_slide_duration":null,"max_slides":null,"sample_interval":null,"edge_tiebreaker":null})"},
        RecordCase{"slides five elements", reread_value<SlideDetectionConfig>,
                   "[null,null,null,null,null]",
                   "ERR: invalid length 5, expected struct SlideDetectionConfig with 6 elements"},
        RecordCase{"slides max negative", reread_value<SlideDetectionConfig>,
                   R"({"max_slides":-1})", "ERR: invalid value: integer `-1`, expected usize"},
        RecordCase{"slides camelCase ignored", reread_value<SlideDetectionConfig>,
                   R"({"sceneThreshold":0.5,"scene_threshold":0.3,"max_slides":0})",
                   R"({"scene_threshold":0.3,"dedup_similarity":null,"min_slide_duration":null,"max_slides":0,"sample_interval":null,"edge_tiebreaker":null})"}));

// Covers two failures that get the same kind of prefix: an argument that is present but
// incomplete, and one that is absent altogether.
TEST(MediaRecords, BurnOptionsArgumentErrors) {
  // The fontSize is valid, so the absent isAudio is the only thing that can fail.
  const records::Json call = records::Json::parse(R"({"videoPath":"/v.mp4","options":{"fontSize":1}})");
  records::Args args("burn_subtitles", call);
  auto options = args.get<BurnSubtitlesOptions>("options");
  // Stops here if reading succeeded, because the next line asks for an error that would not exist.
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error(), "invalid args `options` for command `burn_subtitles`: missing field `isAudio`");

  // The call itself is a proper object with no keys. Each field inside the slide config may be
  // absent, as the table's empty object row shows, but the config argument itself may not.
  const records::Json empty = records::Json::object();
  records::Args none("detect_slide_transitions", empty);
  auto config = none.get<SlideDetectionConfig>("config");
  ASSERT_FALSE(config);
  // The command name appears twice, because the prefix and the inner message about the required
  // key both carry it.
  EXPECT_EQ(config.error(),
            "invalid args `config` for command `detect_slide_transitions`: command "
            "detect_slide_transitions missing required key config");
}

// Reading leaves absent fields empty, and resolve is where the defaults come in. Code that uses a
// SlideDetectionConfig directly has to deal with the empty fields itself.
TEST(MediaRecords, SlideDefaultsAreAppliedByTheCommand) {
  const SlideDetectionSettings d = resolve(SlideDetectionConfig{});
  // Comparing doubles exactly works only while resolve hands the default on without doing
  // arithmetic on it.
  EXPECT_EQ(d.scene_threshold, 0.15);
  EXPECT_EQ(d.dedup_similarity, 0.88);
  EXPECT_EQ(d.min_slide_duration, 1.0);
  // By default there is no limit, which is an empty value and not zero.
  EXPECT_FALSE(d.max_slides);
  EXPECT_EQ(d.sample_interval, 5.0);
  EXPECT_FALSE(d.edge_tiebreaker);

  // Four of the six fields are set, so given and default values meet in one result:
  // dedup_similarity still comes out as 0.88.
  SlideDetectionConfig given;
  given.scene_threshold = 0.4;
  // Zero is a given value. Filling in defaults has to test for presence and not for a nonzero
  // number, or this would be lost.
  given.max_slides = 0;
  // resolve fills gaps and leaves given numbers as they are, so -1 comes out as -1 and whoever
  // uses the settings must handle it.
  given.sample_interval = -1;
  given.edge_tiebreaker = true;
  const SlideDetectionSettings s = resolve(given);
  EXPECT_EQ(s.scene_threshold, 0.4);
  EXPECT_EQ(s.dedup_similarity, 0.88);
  EXPECT_EQ(s.max_slides, 0u);
  EXPECT_EQ(s.sample_interval, -1);
  EXPECT_TRUE(s.edge_tiebreaker);
}

TEST(MediaRecords, SlideResultsAndProgress) {
  SlideDetectionResult empty;
  // JSON has no NaN, so this duration is written as null, while the untouched counts are written
  // as 0 and the empty slide list as [].
  empty.video_duration = std::nan("");
  EXPECT_EQ(records::to_json(empty),
            R"({"slides":[],"total_scenes_detected":0,"duplicates_removed":0,"video_duration":null,"processing_time_ms":0})");

  SlideDetectionResult result;
  // Filled by position in the order of the written keys. The path and the filename are both text,
  // so swapping them would still compile and only the comparison below would notice.
  result.slides.push_back({12.5, "/shots/slide_0001.jpg", "slide_0001.jpg", 0.5, false});
  // The counts are independent of the list: one slide, seven scenes and two duplicates are written
  // as given, with no check that they add up.
  result.total_scenes_detected = 7;
  result.duplicates_removed = 2;
  // A whole number in a floating-point field is written as 60.0, while the integer processing time
  // keeps no decimal.
  result.video_duration = 60;
  result.processing_time_ms = 1234;
  EXPECT_EQ(records::to_json(result),
            R"({"slides":[{"timestamp":12.5,"file_path":"/shots/slide_0001.jpg","filename":"slide_0001.jpg","scene_score":0.5,"is_duplicate":false}],"total_scenes_detected":7,"duplicates_removed":2,"video_duration":60.0,"processing_time_ms":1234})");

  // The steps are listed with rising progress, from 0.0 to 1.0. Six messages cover four phases,
  // since analyzing and extracting report twice each, so a reader of these records cannot take a
  // new message for a new phase. The arguments end up in the text: 14 candidates, then 9 unique
  // slides and 5 duplicates.
  const std::vector<SlideDetectionProgress> run = {
      progress_detecting(),     progress_candidates(14),    progress_extracting(),
      progress_extracted(),     progress_deduplicating(),   progress_completed(9, 5)};
  std::string texts;
  // Each record gets a newline, the last one too, so the expected text must end with a line break
  // before its closing delimiter.
  for (const auto& p : run) texts += records::to_json(p) + "\n";
  // The raw string needs a named delimiter because the last message ends in a closing parenthesis
  // followed by a quote, which would end a plain raw string right there.
  EXPECT_EQ(texts,
            R"json({"phase":"analyzing","progress":0.0,"message":"Detecting scene changes..."}
{"phase":"analyzing","progress":0.3,"message":"Extracting 14 candidate frames..."}
{"phase":"extracting","progress":0.4,"message":"Extracting keyframes..."}
{"phase":"extracting","progress":0.7,"message":"Keyframes extracted"}
{"phase":"deduplicating","progress":0.8,"message":"Removing duplicates..."}
{"phase":"completed","progress":1.0,"message":"Done: 9 unique slides (5 duplicates removed)"}
)json");

  EXPECT_EQ(records::to_json(AudioPathResult{"/out/talk_audio.m4a"}), R"({"path":"/out/talk_audio.m4a"})");
}

}  // namespace
