// The pure steps of text recognition, by tables: CTC decoding, detection
// sizes, reading order, the dictionary, frame and text comparisons on
// pictures drawn here, language coverage and the capability script, and the
// model-file check.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app_core/ocr/chain.h"
#include "app_core/ocr/compare.h"
#include "app_core/ocr/languages.h"
#include "app_core/ocr/model_files.h"
#include "app_core/ocr/pipeline.h"
#include "app_core/ocr/records.h"
#include "support/rendered_text.h"
#include "support/temp_dir.h"

using namespace app_core::ocr;
using test_support::TempDir;
namespace fs = std::filesystem;

// Winning classes 1, 1, 0, 1, 2, 2 keep steps 0, 3 and 4: a repeat counts only against the step
// just before it, so the blank at step 2 lets the second "a" through and the text is "aab".
TEST(CtcDecode, CollapsesRepeatsDropsBlanksAndAveragesKeptScores) {
  const std::vector<std::string> chars{"blank", "a", "b", " "};
  const struct {
    std::vector<int> best;  // winning class per step
    std::string text;
  } cases[] = {
      {{1, 1, 0, 1, 2, 2}, "aab"},  // a blank between repeats keeps both
      {{0, 0, 0}, ""},
      {{3, 1, 3}, " a "},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // One flat row of chars.size() scores per step, so class k of step t sits at t * 4 + k. The
    // last case has no steps: the vector is empty and data() may be null, so the decoder must not
    // read from it.
    std::vector<float> probs(c.best.size() * chars.size(), 0.05f);
    for (std::size_t t = 0; t < c.best.size(); ++t) probs[t * chars.size() + c.best[t]] = 0.8f;
    const auto line = ctc_greedy_decode(probs.data(), c.best.size(), chars);
    EXPECT_EQ(line.text, c.text);
    // Each winner scores 0.8, so the mean over the kept steps is 0.8 too. With no step kept the
    // score is 0, not the result of 0 / 0.
    EXPECT_FLOAT_EQ(line.score, c.text.empty() ? 0.0f : 0.8f);
  }
}

// Each side is scaled down if the longest passes the limit, then rounded to the nearest multiple
// of 32, never below 32. 1920 x 1080 halves to 960 x 540, and 540 / 32 = 16.9 gives 17 * 32 = 544.
// 47 goes down to 32 while 49 goes up to 64.
TEST(DetectionSize, MultiplesOf32WithTheLongestSideLimited) {
  const struct {
    int w, h, limit, ew, eh;
  } cases[] = {
      {640, 160, 960, 640, 160}, {100, 20, 960, 96, 32},     {1920, 1080, 960, 960, 544},
      {10, 10, 960, 32, 32},     {1000, 3000, 960, 320, 960}, {47, 49, 960, 32, 64},
  };
  for (const auto& c : cases) {
    const auto s = detection_input_size(c.w, c.h, c.limit);
    EXPECT_EQ(s.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.eh) << c.w << "x" << c.h;
  }
}

TEST(ReadingOrder, TopToBottomAndLeftToRightWithinALine) {
  // Corners run from the top left, so b[0] below is the top left one. The x values all differ,
  // which lets x alone tell which box landed where.
  auto box = [](float x, float y) { return std::vector<PointF>{{x, y}, {x + 10, y}, {x + 10, y + 5}, {x, y + 5}}; };
  std::vector<std::vector<PointF>> boxes{box(300, 52), box(10, 100), box(20, 48), box(150, 50)};
  sort_reading_order(boxes);
  std::vector<float> xs;
  for (const auto& b : boxes) xs.push_back(b[0].x);
  EXPECT_EQ(xs, (std::vector<float>{20, 150, 300, 10}));
}

TEST(Dictionary, BlankFirstSpaceLastAndCarriageReturnsDropped) {
  TempDir dir;
  test_support::write_file(dir / "dict.txt", "a\r\nb\n");
  // "blank" and " " are not in the file: the loader adds them at both ends, so the file's first
  // line becomes class 1, matching the class numbers the decoder takes.
  auto chars = load_ocr_dictionary(dir / "dict.txt");
  ASSERT_TRUE(chars);
  EXPECT_EQ(*chars, (std::vector<std::string>{"blank", "a", "b", " "}));
  // An empty file has to fail like an absent one instead of giving a dictionary of just the blank
  // and the space.
  test_support::write_file(dir / "empty.txt", "");
  EXPECT_FALSE(load_ocr_dictionary(dir / "empty.txt"));
  EXPECT_FALSE(load_ocr_dictionary(dir / "absent.txt"));
}

// Equal characters at equal positions, divided by the longer length: "abc" against "abcdef" is 3 /
// 6. One character put in front shifts all the others, so "abc" against "xabc" is 0 / 4. Two empty
// texts count as alike, and case matters.
TEST(TextSimilarity, PositionalCharacterMatches) {
  const struct {
    std::string a, b;
    double expected;
  } cases[] = {
      {"", "", 1.0},           {"", "x", 0.0},           {"abc", "", 0.0},        {"abcd", "abce", 0.75},
      {"abc", "abcdef", 0.5},  {"abc", "xabc", 0.0},     {"字幕测试", "字幕测验", 0.75},
      {"Hello", "hello", 0.8}, {"abc", " abc", 0.0},     {"Hello world", "Hello world!", 11.0 / 12},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(text_similarity(c.a, c.b), c.expected) << c.a << " | " << c.b;
}

TEST(FrameDifference, ShareOfChangedPixelsInTheMostChangedTileOrOneWhenNotComparable) {
  TempDir dir;
  auto write = [&](const std::string& name, cv::Mat m) {
    // EXPECT, because ASSERT returns without a value and cannot be used in a lambda that returns a
    // string. PNG is lossless, so the grey levels below reach the comparison unchanged.
    EXPECT_TRUE(cv::imwrite((dir / name).string(), m));
    return (dir / name).string();
  };
  const auto black = write("black.png", cv::Mat(36, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
  const auto white = write("white.png", cv::Mat(36, 64, CV_8UC3, cv::Scalar(255, 255, 255)));
  const auto grey100 = write("grey100.png", cv::Mat(36, 64, CV_8UC3, cv::Scalar(100, 100, 100)));
  const auto grey120 = write("grey120.png", cv::Mat(36, 64, CV_8UC3, cv::Scalar(120, 120, 120)));
  const auto grey140 = write("grey140.png", cv::Mat(36, 64, CV_8UC3, cv::Scalar(140, 140, 140)));
  const auto grey_one = write("grey1.png", cv::Mat(36, 64, CV_8UC1, cv::Scalar(100)));
  const auto small = write("small.png", cv::Mat(18, 32, CV_8UC3, cv::Scalar(0, 0, 0)));
  // A dot of 2 x 2 black pixels in the top left corner of a white frame.
  cv::Mat dotted(36, 64, CV_8UC3, cv::Scalar(255, 255, 255));
  // Writes through a view into dotted itself. The dot covers pixels 1 and 2 both ways, so it stays
  // inside the first tile: its share there is 4 / 64, where over the whole frame it would be only
  // 4 / 2304.
  dotted(cv::Rect(1, 1, 2, 2)).setTo(cv::Scalar(0, 0, 0));
  const auto dot = write("dot.png", dotted);
  test_support::write_file(dir / "text.png", "not a picture");
  // Fractions of the frame as x, y, width, height: here rows 18 to 35 of 36.
  const OcrRegion bottom{0.0, 0.5, 1.0, 0.5};
  const struct {
    std::string a, b;
    std::optional<OcrRegion> region;
    double expected;
  } cases[] = {
      {black, black, std::nullopt, 0.0},
      {black, white, std::nullopt, 1.0},
      {grey100, grey120, std::nullopt, 0.0},  // within the step: noise, not a change
      {grey100, grey140, std::nullopt, 1.0},
      {grey100, grey_one, std::nullopt, 0.0},  // the same luminance in colour and in grey
      // 4 changed pixels in a tile of 8 x 8 (cells of 4 x 4, 2 x 2 per tile).
      {white, dot, std::nullopt, 4.0 / 64},
      {white, dot, bottom, 0.0},  // the change lies outside the region
      {black, white, bottom, 1.0},
      {black, small, std::nullopt, 1.0},
      {black, (dir / "absent.png").string(), std::nullopt, 1.0},
      {(dir / "text.png").string(), black, std::nullopt, 1.0},
      {dir.path().string(), black, std::nullopt, 1.0},
  };
  // Input that cannot be compared (another size, an absent file, a file that is no picture, a
  // folder) must give 1, a full change, and not an error or a 0 that would pass for an unchanged
  // frame.
  for (const auto& c : cases)
    EXPECT_NEAR(frame_difference(c.a, c.b, c.region), c.expected, 1e-12) << c.a << " | " << c.b;
  // The pairs give 5 + 10 = 15, so 0 - 5 must not wrap around in unsigned arithmetic. The lengths
  // differ, and the 255 without a partner is not added by its value.
  const std::uint8_t a[] = {0, 10, 255}, b[] = {5, 0};
  EXPECT_EQ(sum_abs_diff(a, b, 1.0), 16.0);
}

// A subtitle line appearing, giving way to another, or going on a still grey
// frame is a change at any frame size, compared over the whole frame or the
// subtitle region; the same frame after lossy compression is not.
TEST(FrameDifference, EverySubtitleChangeCountsWhateverTheFrameSize) {
  TempDir dir;
  // Taken from the default settings, so the margins below follow the default when it changes.
  const double threshold = SubtitleOcrSettings{}.diff_threshold;
  const struct {
    int width, height, text_size;
  } sizes[] = {{854, 480, 32}, {1920, 1080, 64}, {640, 160, 40}};
  for (const auto& size : sizes) {
    const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height);
    auto frame = [&](const std::string& name, const std::string& text) {
      const fs::path out = dir / (tag + "-" + name + ".png");
      std::vector<test_support::TextLine> lines;
      // At three quarters of the height the text falls within the region used below, which starts
      // at 0.6: y = 360 against 288 in a frame 480 high. Empty text leaves the bare grey
      // background.
      if (!text.empty()) lines.push_back({text, size.width / 10, size.height * 3 / 4, size.text_size});
      EXPECT_TRUE(test_support::render_text_image(out, lines, size.width, size.height, "0x808080")) << out;
      return out.string();
    };
    const auto none = frame("none", ""), first = frame("first", "First line here"),
               second = frame("second", "Then a second one");
    // The same frame through a lossy codec at a usual quality.
    const auto first_jpeg = (dir / (tag + "-first.jpg")).string();
    ASSERT_TRUE(cv::imwrite(first_jpeg, cv::imread(first), {cv::IMWRITE_JPEG_QUALITY, 75}));
    const std::optional<OcrRegion> regions[] = {std::nullopt, OcrRegion{0.0, 0.6, 1.0, 0.4}};
    for (const auto& region : regions) {
      const std::string where = tag + (region ? " region" : " whole frame");
      // Changes must reach three times the threshold and compression noise stay under half of it,
      // which keeps the two at least a factor of six apart.
      EXPECT_GE(frame_difference(none, first, region), 3 * threshold) << where << ": a line appears";
      EXPECT_GE(frame_difference(first, second, region), 3 * threshold) << where << ": a line replaces another";
      EXPECT_GE(frame_difference(second, none, region), 3 * threshold) << where << ": a line goes";
      EXPECT_LT(frame_difference(first, first_jpeg, region), threshold / 2) << where << ": compression noise";
      EXPECT_EQ(frame_difference(first, first, region), 0.0) << where;
    }
  }
}

TEST(Languages, CoverageByBaseAndCapabilityScript) {
  const struct {
    std::vector<std::string> installed, requested;
    bool covered;
  } coverage[] = {
      {{"en-US", "zh-CN"}, {"en-GB"}, true},   {{"zh-TW", "en-US"}, {"zh-Hans", "en-US"}, true},
      {{"en-US"}, {"EN-US"}, false},           {{}, {"ja"}, false},
      {{"en-US"}, {}, false},                  {{"en-US", "ja-JP"}, {"ja", "de"}, false},
  };
  // Only the part before the first "-" counts, so zh-TW covers zh-Hans. The comparison is
  // case-sensitive, every requested language must be covered, and an empty request is not covered.
  for (const auto& c : coverage) EXPECT_EQ(all_languages_installed(c.installed, c.requested), c.covered);
  EXPECT_EQ(language_base("zh-Hans"), "zh");
  EXPECT_EQ(language_base("ja"), "ja");
  EXPECT_EQ(language_base("-x"), "");

  const struct {
    std::vector<std::string> requested, caps;
  } tags[] = {
      {{"zh-Hant", "zh-TW", "zh-HK"}, {"zh-TW"}},
      {{"zh-Hans", "zh"}, {"zh-CN"}},
      {{"en-GB", "en-US"}, {"en-US"}},
      {{"pt-BR"}, {"pt"}},
      {{"e'n", "a b", "x;y", "q"}, {}},
      {{"ja", "ko", "fr"}, {"ja-JP", "ko-KR", "fr-FR"}},
  };
  // Tags that map to the same capability appear once, and one without a mapping of its own falls
  // back to its base, as pt-BR to pt. Tags with quotes, spaces or semicolons are dropped, as is
  // the single letter.
  for (const auto& c : tags) EXPECT_EQ(ocr_capability_tags(c.requested), c.caps);
  EXPECT_EQ(ocr_capability_clause("en-US"), "$_.Name -like 'Language.OCR*en-US*'");
  // PowerShell also takes the curly quote U+2019 as a single quote, so it has to be doubled like
  // the plain one or it would end the string early.
  EXPECT_EQ(ocr_capability_clause("a'b\xE2\x80\x99"), "$_.Name -like 'Language.OCR*a''b\xE2\x80\x99\xE2\x80\x99*'");
  // One clause per tag, joined by -or. The second filter leaves out capabilities already
  // installed, so the loop adds just the rest.
  EXPECT_EQ(ocr_install_script({"ja-JP", "ko-KR"}),
            "$caps = Get-WindowsCapability -Online | Where-Object { $_.Name -like 'Language.OCR*ja-JP*' -or "
            "$_.Name -like 'Language.OCR*ko-KR*' } | Where-Object { $_.State -ne 'Installed' }; foreach ($c in "
            "$caps) { Add-WindowsCapability -Online -Name $c.Name }");
}

TEST(LogText, FirstCharactersNeverSplitsOne) {
  // The limit counts characters, not bytes: these two take six bytes in UTF-8.
  EXPECT_EQ(first_characters("字幕测试", 2), "字幕");
  EXPECT_EQ(first_characters("ab", 50), "ab");
  EXPECT_EQ(first_characters(std::string(60, 'x'), 50), std::string(50, 'x'));
  EXPECT_EQ(first_characters("a\nb", 2), "a\n");
}

TEST(ModelFiles, MissingByExactSize) {
  TempDir dir;
  const auto make = [&](const std::string& name, std::uintmax_t size) {
    test_support::write_file(dir / name, "");
    // Gives the file its exact length without writing megabytes. The content is only filler, so
    // the check passes or fails on size alone.
    fs::resize_file(dir / name, size);
  };
  // An absent folder is no error: all the names come back, in this fixed order.
  EXPECT_EQ(missing_ocr_model_files(dir / "absent"),
            (std::vector<std::string>{"pp-ocrv5_mobile_det.onnx", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"}));
  make("pp-ocrv5_mobile_det.onnx", 4826518);
  make("pp-ocrv5_mobile_rec.onnx", 16562373);
  // One byte short of the 74012 set below, which is enough to count as missing.
  make("ppocrv5_dict.txt", 74011);
  EXPECT_EQ(missing_ocr_model_files(dir.path()), (std::vector<std::string>{"ppocrv5_dict.txt"}));
  EXPECT_FALSE(paddle_models_present(dir.path()));
  make("ppocrv5_dict.txt", 74012);
  EXPECT_TRUE(paddle_models_present(dir.path()));
  fs::remove(dir / "pp-ocrv5_mobile_rec.onnx");
  // The name exists again but as a folder, which must still be reported as missing.
  fs::create_directory(dir / "pp-ocrv5_mobile_rec.onnx");
  EXPECT_EQ(missing_ocr_model_files(dir.path()), (std::vector<std::string>{"pp-ocrv5_mobile_rec.onnx"}));
}
