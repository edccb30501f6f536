// Text recognition records: JSON forms, the region and subtitle-config
// readers, and the rules beside them (crop, centre filter, coverage, model
// files, similarity, log text).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app_core/ocr/records.h"
#include "roundtrip.h"
#include "support/temp_dir.h"

namespace {

using namespace app_core::ocr;
using records_test::read_arg;
using records_test::round_trip;
using records_test::text_error;
using records_test::RoundTripCase;

// Regions may come as an object in any key order or as an array in the order x, y, width, height,
// and both leave as the same object. An unknown key is skipped whatever its value. Every key of
// the subtitle config may be absent, yet its array form needs all five places, filled with null
// where unset. Coordinates and times gain ".0", counts and sizes stay integers, and a region
// nested in a config accepts the array form too.
TEST(OcrRecords, RoundTripFromFixtureJson) {
  const RoundTripCase cases[] = {
      {"region object with an unknown key", round_trip<OcrRegion>(),
       R"({"label":[1,2],"height":0.2,"width":0.8,"y":0.8,"x":0.1})",
       R"({"x":0.1,"y":0.8,"width":0.8,"height":0.2})"},
      {"region array form, integers and a negative x", round_trip<OcrRegion>(), R"([-1,0,1,0])",
       R"({"x":-1.0,"y":0.0,"width":1.0,"height":0.0})"},
      {"empty subtitle config", round_trip<SubtitleOcrConfig>(), R"({})",
       R"({"sample_interval":null,"languages":null,"region":null,"diff_threshold":null,"merge_threshold":null})"},
      {"subtitle config of five nulls", round_trip<SubtitleOcrConfig>(),
       R"([null,null,null,null,null])",
       R"({"sample_interval":null,"languages":null,"region":null,"diff_threshold":null,"merge_threshold":null})"},
      {"full subtitle config", round_trip<SubtitleOcrConfig>(),
       R"({"sample_interval":2,"languages":["ja"],"region":[0,0.5,1,0.5],"diff_threshold":0.1,"merge_threshold":1})",
       R"({"sample_interval":2.0,"languages":["ja"],"region":{"x":0.0,"y":0.5,"width":1.0,"height":0.5},"diff_threshold":0.1,"merge_threshold":1.0})"},
      {"result", round_trip<OcrResult>(),
       R"({"text_blocks":[{"text":"Hi","confidence":1,"x":0,"y":0,"width":1,"height":0.05}],"full_text":"Hi","engine":"windows_media_ocr"})",
       R"({"text_blocks":[{"text":"Hi","confidence":1.0,"x":0.0,"y":0.0,"width":1.0,"height":0.05}],"full_text":"Hi","engine":"windows_media_ocr"})"},
      {"failed batch entry", round_trip<OcrResult>(),
       R"({"text_blocks":[],"full_text":"","engine":"error"})",
       R"({"text_blocks":[],"full_text":"","engine":"error"})"},
      {"subtitle extraction", round_trip<SubtitleOcrResult>(),
       R"({"subtitles":[{"index":1,"start_time":3,"end_time":5,"text":"字幕"}],"total_frames_sampled":10,"frames_skipped":4,"frames_ocred":6,"processing_time_ms":1200})",
       R"({"subtitles":[{"index":1,"start_time":3.0,"end_time":5.0,"text":"字幕"}],"total_frames_sampled":10,"frames_skipped":4,"frames_ocred":6,"processing_time_ms":1200})"},
      {"model progress done", round_trip<OcrModelProgress>(), R"({"stage":"done","progress":1})",
       R"({"stage":"done","progress":1.0,"detail":null})"},
      {"model status", round_trip<OcrModelStatus>(),
       R"({"needs_download":true,"models_present":false,"missing_files":["ppocrv5_dict.txt"],"model_dir":"/d","primary_engine":"none","download_size_bytes":21462903,"system_ocr_installable":true})",
       R"({"needs_download":true,"models_present":false,"missing_files":["ppocrv5_dict.txt"],"model_dir":"/d","primary_engine":"none","download_size_bytes":21462903,"system_ocr_installable":true})"},
      {"language install", round_trip<OcrLanguageInstallResult>(),
       R"({"installed":false,"available_languages":[],"message":"nothing to install"})",
       R"({"installed":false,"available_languages":[],"message":"nothing to install"})"},
      {"engine info", round_trip<OcrEngineInfo>(),
       R"({"engine":"paddleocr","available":false,"languages":["zh-Hans","en-US","ja"],"models_installed":false})",
       R"({"engine":"paddleocr","available":false,"languages":["zh-Hans","en-US","ja"],"models_installed":false})"},
  };
  records_test::expect_round_trips(cases);
}

TEST(OcrRecords, ArgumentErrors) {
  // Each row reads one named argument out of a command's argument object and gives either the
  // value as JSON or "error: " and the message. The command and key are repeated in the message,
  // so they are part of what is compared.
  struct Case {
    const char* command;
    const char* key;
    bool region;  // else SubtitleOcrConfig
    const char* args;
    // An absent region and a null one both read as no region, but a null inside a region is an
    // error. The config has no such freedom: leaving out the argument is reported as a missing
    // key, although an empty config object would be accepted. Array lengths are strict on both
    // sides: three elements lack height, and five are one too many for a region.
    const char* expected;
  } cases[] = {
      {"ocr_image", "region", true, R"({})", "null"},
      {"ocr_image", "region", true, R"({"region":null})", "null"},
      {"ocr_image", "region", true, R"({"region":{"x":null,"y":0,"width":1,"height":1}})",
       "error: invalid args `region` for command `ocr_image`: invalid type: null, expected f64"},
      {"ocr_image", "region", true, R"({"region":{"x":0,"y":0,"width":1}})",
       "error: invalid args `region` for command `ocr_image`: missing field `height`"},
      {"ocr_image", "region", true, R"({"region":[0,0,1]})",
       "error: invalid args `region` for command `ocr_image`: invalid length 3, expected struct "
       "OcrRegion with 4 elements"},
      {"ocr_images_batch", "region", true, R"({"region":[0,0,1,1,0]})",
       "error: invalid args `region` for command `ocr_images_batch`: invalid length 5, expected "
       "fewer elements in array"},
      {"ocr_image", "region", true, R"({"region":"0,0,1,1"})",
       "error: invalid args `region` for command `ocr_image`: invalid type: string \"0,0,1,1\", "
       "expected struct OcrRegion"},
      {"extract_video_subtitles", "config", false, R"({"config":[null,null,null,null]})",
       "error: invalid args `config` for command `extract_video_subtitles`: invalid length 4, "
       "expected struct SubtitleOcrConfig with 5 elements"},
      {"extract_video_subtitles", "config", false, R"({"config":{"sample_interval":"1"}})",
       "error: invalid args `config` for command `extract_video_subtitles`: invalid type: string "
       "\"1\", expected f64"},
      {"extract_video_subtitles", "config", false, R"({"config":{"languages":"en"}})",
       "error: invalid args `config` for command `extract_video_subtitles`: invalid type: string "
       "\"en\", expected a sequence"},
      {"extract_video_subtitles", "config", false, R"({"config":{"languages":["en",1]}})",
       "error: invalid args `config` for command `extract_video_subtitles`: invalid type: integer "
       "`1`, expected a string"},
      {"extract_video_subtitles", "config", false, R"({"config":true})",
       "error: invalid args `config` for command `extract_video_subtitles`: invalid type: boolean "
       "`true`, expected struct SubtitleOcrConfig"},
      {"extract_video_subtitles", "config", false, R"({})",
       "error: invalid args `config` for command `extract_video_subtitles`: command "
       "extract_video_subtitles missing required key config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The two branches read different types but both return text, so one comparison serves both.
    // The region is read as optional, which is what turns absent and null into "null".
    const std::string got =
        c.region ? read_arg<std::optional<OcrRegion>>(c.command, c.key, c.args)
                 : read_arg<SubtitleOcrConfig>(c.command, c.key, c.args);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(OcrRecords, DuplicateKeysInText) {
  using testing::StartsWith;
  // A repeated key is an error even when both values are equal, or when the first one is null. It
  // can be noticed only while reading text, because a parsed object has already merged the two.
  // Just the start of the message is compared, so the exact column is left open.
  EXPECT_THAT(text_error<OcrRegion>(R"({"x":0,"y":0,"x":0,"width":1,"height":1})"),
              StartsWith("duplicate field `x` at line 1 column "));
  EXPECT_THAT(text_error<SubtitleOcrConfig>(R"({"languages":null,"languages":[]})"),
              StartsWith("duplicate field `languages` at line 1 column "));
}

TEST(OcrRecords, SubtitleConfigDefaults) {
  // Runs both steps as one: the strict reader first, then the resolver that fills in defaults. The
  // result therefore has plain values where the record had optional ones, except for the region,
  // which stays optional because no region is a valid choice.
  auto read = [](const char* text) {
    auto config = records::from_json_text<SubtitleOcrConfig>(text);
    EXPECT_TRUE(config.has_value()) << config.error();
    return resolve_subtitle_ocr_config(*config);
  };
  const std::vector<std::string> defaults{"zh-Hans", "en-US"};
  // An empty language list is treated like an absent one, since recognition with no language would
  // have nothing to go by. The three texts must resolve to the same settings.
  for (const char* text : {"{}", R"({"languages":[]})", "[null,null,null,null,null]"}) {
    SCOPED_TRACE(text);
    const auto s = read(text);
    EXPECT_EQ(s.sample_interval, 1.0);
    EXPECT_EQ(s.languages, defaults);
    EXPECT_FALSE(s.region.has_value());
    EXPECT_EQ(s.diff_threshold, 0.02);
    EXPECT_EQ(s.merge_threshold, 0.8);
  }
  // Given values win over defaults, including zero: a diff_threshold of 0 must stay 0 and not be
  // taken for unset and replaced by 0.02. The language list replaces the default one and is not
  // added to it.
  const auto s = read(R"({"sample_interval":0.5,"languages":["ja"],"region":[0,0.8,1,0.2],
                          "diff_threshold":0,"merge_threshold":0.9})");
  EXPECT_EQ(s.sample_interval, 0.5);
  EXPECT_EQ(s.languages, std::vector<std::string>{"ja"});
  ASSERT_TRUE(s.region.has_value());
  EXPECT_EQ(s.region->y, 0.8);
  EXPECT_EQ(s.diff_threshold, 0.0);
  EXPECT_EQ(s.merge_threshold, 0.9);
}

TEST(OcrRecords, RegionCrop) {
  // Fractions of the image become whole pixels, cut down and not rounded: 0.1234 of 1000 is 123,
  // and 0.0019 of 1000 is 1. A negative left edge moves to 0 without shrinking the width, so -0.5
  // with 0.25 still gives 250 pixels. A start past the end moves to the last pixel, 99 of 100. The
  // size is then limited to what is left, 100 - 99 = 1, and is at least 1 unless the image itself
  // is empty. NaN counts as 0, which makes a NaN width one pixel.
  struct Case {
    OcrRegion region;
    std::uint32_t w, h;
    PixelRect expected;
  } cases[] = {
      {{0.1, 0.8, 0.8, 0.2}, 1000, 500, {100, 400, 800, 100}},
      {{0, 0, 1, 1}, 640, 480, {0, 0, 640, 480}},
      {{-0.5, 0, 0.25, 1}, 1000, 10, {0, 0, 250, 10}},     // negative edge taken as 0
      {{0.5, 0.5, 0, 0}, 1000, 500, {500, 250, 1, 1}},     // zero size: one pixel
      {{0.9, 0.9, 0.5, 0.5}, 1000, 500, {900, 450, 100, 50}},  // cut at the edge
      {{1.5, 2, 1, 1}, 100, 100, {99, 99, 1, 1}},          // starts past the image
      {{0.1234, 0.9999, 0.0019, 0.5}, 1000, 1000, {123, 999, 1, 1}},  // truncated
      {{NAN, 0, NAN, 1}, 100, 100, {0, 0, 1, 100}},
      {{0, 0, 1, 1}, 0, 100, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ocr_region_debug(c.region) + " on " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    // For a non-empty image the result must lie fully inside it, so x + width never exceeds the
    // image width and the rectangle can be cut out as it is.
    const PixelRect r = ocr_region_crop(c.region, c.w, c.h);
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.width, c.expected.width);
    EXPECT_EQ(r.height, c.expected.height);
  }
}

TEST(OcrRecords, BoxesMapBackAndCentreFilter) {
  // Recognition on a crop gives boxes relative to the crop. Sizes are scaled by the region's and
  // positions are also moved by its corner: width 0.5 * 0.8 = 0.4, height 0.5 * 0.2 = 0.1, and x
  // 0.1 + 0 * 0.8 = 0.1.
  const OcrRegion region{0.1, 0.8, 0.8, 0.2};
  // A line at the crop's top-left corner lies at the region's corner.
  const OcrTextBlock top_left = ocr_block_from_crop({"a", 0.9, 0, 0, 0.5, 0.5}, region);
  // Products of decimal fractions may differ in the last bits, hence the tolerant comparison. Text
  // and confidence are only carried over, so they are compared exactly.
  EXPECT_DOUBLE_EQ(top_left.x, 0.1);
  EXPECT_DOUBLE_EQ(top_left.y, 0.8);
  EXPECT_DOUBLE_EQ(top_left.width, 0.4);
  EXPECT_DOUBLE_EQ(top_left.height, 0.1);
  EXPECT_EQ(top_left.text, "a");
  EXPECT_EQ(top_left.confidence, 0.9);

  const OcrRegion filter{0.25, 0.5, 0.5, 0.25};  // x 0.25..0.75, y 0.5..0.75
  // A block belongs to the region if its centre does, edges included, even when part of the block
  // sticks out. The second row has its centre at 0.25, 0.5, the top-left corner, and the third at
  // 0.5 + 0.25 = 0.75 and 0.625 + 0.125 = 0.75, the bottom-right one. The full-width block has its
  // centre at height 0.025, above the region, and the last has it at x 0.125. The edge values are
  // exact in binary, so rounding cannot tip the edge cases.
  struct Case {
    OcrTextBlock block;
    bool inside;
  } cases[] = {
      {{"", 1, 0.3, 0.55, 0.1, 0.1}, true},
      {{"", 1, 0.0, 0.5, 0.5, 0.0}, true},     // centre on the left and top edges
      {{"", 1, 0.5, 0.625, 0.5, 0.25}, true},  // centre on the right and bottom edges
      {{"", 1, 0.0, 0.0, 1.0, 0.05}, false},   // default box of a line without one
      {{"", 1, 0.0, 0.5, 0.25, 0.25}, false},  // centre left of the region
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.block.x << "," << c.block.y);
    EXPECT_EQ(ocr_region_contains_centre(filter, c.block), c.inside);
  }
}

TEST(OcrRecords, LanguageCoverage) {
  using L = std::vector<std::string>;
  // The part before the first dash decides: "zh-Hans" is covered by "zh-Hant-TW", and "en" by
  // "en-US". Each requested language needs a match, so a missing "ja" fails the whole request. An
  // empty list on either side is not covered, which keeps an empty request from passing as
  // trivially satisfied.
  struct Case {
    L requested, engine;
    bool covered;
  } cases[] = {
      {{"zh-Hans", "en-US"}, {"en-GB", "zh-Hant-TW"}, true},
      {{"en"}, {"en-US"}, true},
      {{"zh-Hans", "ja"}, {"zh-CN"}, false},
      {{}, {"en-US"}, false},
      {{"en-US"}, {}, false},
      {{"EN-US"}, {"en-US"}, false},  // compared letter for letter
  };
  for (const auto& c : cases) EXPECT_EQ(ocr_languages_covered(c.requested, c.engine), c.covered);
}

TEST(OcrRecords, ModelFileNeedsDownload) {
  test_support::TempDir tmp("records-ocr");
  const auto& dir = tmp.path();
  const OcrModelFile entry{"ppocrv5_dict.txt", 74012};
  // Replaces the whole file, so each call sets the exact size. The stream is a temporary that
  // closes at the end of the statement, which puts the bytes on disk before the size is checked.
  auto write = [&](std::size_t size) {
    std::ofstream(dir / "ppocrv5_dict.txt", std::ios::binary | std::ios::trunc)
        << std::string(size, 'x');
  };
  // The file's size alone decides, and it must match exactly: a shorter file may be a broken-off
  // download and a longer one is a different file. The content written here is just filler, so
  // nothing looks at it.
  EXPECT_TRUE(ocr_model_file_needs_download(dir, entry));  // missing
  write(74011);
  EXPECT_TRUE(ocr_model_file_needs_download(dir, entry));  // one byte short
  write(74013);
  EXPECT_TRUE(ocr_model_file_needs_download(dir, entry));  // one byte long
  write(74012);
  EXPECT_FALSE(ocr_model_file_needs_download(dir, entry));
  // The file has to go first, as a folder cannot be created under a name already taken.
  std::filesystem::remove(dir / "ppocrv5_dict.txt");
  std::filesystem::create_directory(dir / "ppocrv5_dict.txt");  // a folder is not the file
  EXPECT_TRUE(ocr_model_file_needs_download(dir, entry));

  // Ties the separate total to the table: whoever changes a model file's size must change
  // kOcrModelDownloadBytes as well, or the progress shown would not end at the full amount.
  std::uint64_t total = 0;
  for (const auto& file : OCR_MODEL_FILES) total += file.size;
  EXPECT_EQ(total, kOcrModelDownloadBytes);
  EXPECT_EQ(ocr_model_progress_detail(0, kOcrModelDownloadBytes), "0.0 / 20.5 MB");
  // One MB is 1048576 bytes here, so 3670016 bytes print as 3.5. Progress beyond the total is
  // shown as it is and not held at the total.
  EXPECT_EQ(ocr_model_progress_detail(1048576 * 7 / 2, 1048576), "3.5 / 1.0 MB");
}

TEST(OcrRecords, SubtitleTextSimilarity) {
  // Counts the places where both texts have the same character and divides by the longer length:
  // "hello" and "hellx" share 4 of 5, "abcd" and "ab" 2 of 4. Nothing is shifted to find a better
  // fit, so "cab" scores 0 against "abc" although it has the same letters. Two empty texts are
  // defined as equal, which avoids dividing zero by zero.
  struct Case {
    const char* a;
    const char* b;
    double expected;
  } cases[] = {
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"", "abc", 0.0},
      {"hello", "hello", 1.0},
      {"hello", "hellx", 0.8},
      {"abcd", "ab", 0.5},
      {"你好世界", "你好世间", 0.75},  // characters, not bytes
      {"abc", "cab", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_DOUBLE_EQ(subtitle_text_similarity(c.a, c.b), c.expected);
  }
}

TEST(OcrRecords, RegionDebugText) {
  // An absent region prints as a bare word, and a present one is wrapped in "Some(...)", so a log
  // line tells the two apart.
  EXPECT_EQ(ocr_region_debug(std::nullopt), "None");
  EXPECT_EQ(ocr_region_debug(OcrRegion{0.1, 0.8, 0.8, 0.2}),
            "Some(OcrRegion { x: 0.1, y: 0.8, width: 0.8, height: 0.2 })");
  // Whole numbers keep a ".0", very large ones switch to an exponent without it, and a negative
  // width is printed as given. The text shows the region as received, before any cropping rule
  // changes it.
  EXPECT_EQ(ocr_region_debug(OcrRegion{1, 0, -2, 1e20}),
            "Some(OcrRegion { x: 1.0, y: 0.0, width: -2.0, height: 1e20 })");
}

}  // namespace
