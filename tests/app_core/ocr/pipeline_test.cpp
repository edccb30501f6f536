// The PP-OCR pipeline and the fallback engine on the real ONNX Runtime with
// the PP-OCR test models, reading pictures FFmpeg drew with a real font.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app_core/ocr/paddle_ocr_fallback.h"
#include "app_core/ocr/pipeline.h"
#include "ocr_fixture.h"

using namespace ocr_test;
using app_core::ocr::OcrRegion;
using test_support::TempDir;
using test_support::TextLine;

namespace {

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("velmora-ocr");
    models_ = new fs::path(make_model_folder(*dir_ / "models"));
  }
  static void TearDownTestSuite() {
    delete models_;
    delete dir_;
  }
  static fs::path picture(const std::string& name, const std::vector<TextLine>& lines, int w = 640, int h = 160) {
    auto p = *dir_ / name;
    EXPECT_TRUE(test_support::render_text_image(p, lines, w, h)) << name;
    return p;
  }
  static TempDir* dir_;
  static fs::path* models_;
};
TempDir* Pipeline::dir_ = nullptr;
fs::path* Pipeline::models_ = nullptr;

}  // namespace

TEST_F(Pipeline, ReadsRenderedLinesInReadingOrderWithBoxesInFractions) {
  const auto p = picture("two-lines.png", {{"Hello World", 20, 20, 44}, {"OCR 2024", 20, 96, 44}});
  auto result = app_core::ocr::paddle_ocr_recognize(p.string(), std::nullopt, *models_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->engine, "ppocr_onnx");
  ASSERT_EQ(result->text_blocks.size(), 2u) << result->full_text;
  EXPECT_EQ(result->full_text, "Hello World\nOCR 2024");
  const auto& first = result->text_blocks[0];
  EXPECT_GT(first.confidence, 0.8);
  // Drawn from x=20 and y=20 at 44 px on a 640 x 160 picture.
  EXPECT_NEAR(first.x, 20.0 / 640, 0.03);
  EXPECT_NEAR(first.y, 20.0 / 160, 0.08);
  EXPECT_GT(first.width, 0.3);
  EXPECT_LT(first.width, 0.6);
  EXPECT_GT(result->text_blocks[1].y, first.y + first.height / 2);
}

TEST_F(Pipeline, ARegionCutsThePictureAndBoxesStayFractionsOfTheWhole) {
  const auto p = picture("left-right.png", {{"LEFT", 20, 50, 48}, {"RIGHT", 420, 50, 48}});
  auto right = app_core::ocr::paddle_ocr_recognize(p.string(), OcrRegion{0.5, 0, 0.5, 1}, *models_);
  ASSERT_TRUE(right) << right.error();
  ASSERT_EQ(right->full_text, "RIGHT");
  EXPECT_NEAR(right->text_blocks[0].x, 420.0 / 640, 0.03);
  // A region running past the edge is cut there; one wholly outside reads a
  // one-pixel strip and finds nothing, without failing.
  auto past = app_core::ocr::paddle_ocr_recognize(p.string(), OcrRegion{0.6, -0.5, 2.0, 3.0}, *models_);
  ASSERT_TRUE(past) << past.error();
  EXPECT_EQ(past->full_text, "RIGHT");
  auto outside = app_core::ocr::paddle_ocr_recognize(p.string(), OcrRegion{1.5, 1.5, 0.2, 0.2}, *models_);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(outside->full_text, "");
}

TEST_F(Pipeline, BlankPicturesAndOtherFormatsAndDepths) {
  const auto blank = picture("blank.png", {});
  auto none = app_core::ocr::paddle_ocr_recognize(blank.string(), std::nullopt, *models_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->text_blocks.empty());
  EXPECT_EQ(none->full_text, "");

  // JPEG, and a 16-bit picture with alpha, reduced to 8-bit colour.
  const auto jpg = picture("words.jpg", {{"JPEG frame", 20, 50, 48}});
  auto from_jpg = app_core::ocr::paddle_ocr_recognize(jpg.string(), std::nullopt, *models_);
  ASSERT_TRUE(from_jpg) << from_jpg.error();
  EXPECT_EQ(from_jpg->full_text, "JPEG frame");
  cv::Mat deep = cv::imread(picture("deep.png", {{"Deep 16", 20, 50, 48}}).string(), cv::IMREAD_COLOR);
  cv::Mat rgba;
  cv::cvtColor(deep, rgba, cv::COLOR_BGR2BGRA);
  rgba.convertTo(rgba, CV_16UC4, 257.0);
  ASSERT_TRUE(cv::imwrite((*dir_ / "deep16.png").string(), rgba));
  auto from_deep = app_core::ocr::paddle_ocr_recognize((*dir_ / "deep16.png").string(), std::nullopt, *models_);
  ASSERT_TRUE(from_deep) << from_deep.error();
  EXPECT_EQ(from_deep->full_text, "Deep 16");
}

// Plain English in a common sans font at 18 to 20 px, cut by the detector
// into lines 24 to 30 pixels high that the recognizer enlarges to 48, on a
// clean page and on the same page saved as a badly compressed JPEG: every
// line keeps the spaces between its words (a blurry enlargement reads
// "Themeeting startsatnine tomorrow").
TEST_F(Pipeline, SmallAndCompressedTextKeepsTheSpacesBetweenWords) {
  const std::vector<std::string> sentences = {
      "Please download the models first",  "The meeting starts at nine tomorrow",
      "Send the report to the whole team", "Our office is closed on Friday",
      "Keep your receipts for the refund", "Turn left at the second light",
  };
  constexpr int kWidth = 640, kHeight = 310;
  std::vector<TextLine> lines;
  for (std::size_t i = 0; i < sentences.size(); ++i)
    lines.push_back({sentences[i], 24, 20 + static_cast<int>(i) * 48, 18 + static_cast<int>(i % 3)});
  const auto png = picture("small-text.png", lines, kWidth, kHeight);
  const auto jpg = *dir_ / "small-text.jpg";
  ASSERT_TRUE(cv::imwrite(jpg.string(), cv::imread(png.string(), cv::IMREAD_COLOR), {cv::IMWRITE_JPEG_QUALITY, 10}));

  const auto words = [](const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  for (const auto& path : {png, jpg}) {
    SCOPED_TRACE(path.filename().string());
    auto result = app_core::ocr::paddle_ocr_recognize(path.string(), std::nullopt, *models_);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->text_blocks.size(), sentences.size()) << result->full_text;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      const auto& block = result->text_blocks[i];
      EXPECT_LT(block.height * kHeight, 40) << "not a small line: " << block.text;
      // The spaces are read: as many words as were drawn, none run together.
      EXPECT_EQ(words(block.text).size(), words(sentences[i]).size()) << block.text;
      if (path == png) {
        EXPECT_EQ(block.text, sentences[i]);
      }
    }
  }
}

TEST_F(Pipeline, FilesThatAreNoPictureFailToOpen) {
  test_support::write_file(*dir_ / "notes.png", "not a picture");
  fs::create_directories(*dir_ / "folder.png");
  for (const auto& path : {(*dir_ / "missing.png").string(), (*dir_ / "notes.png").string(),
                           (*dir_ / "folder.png").string()}) {
    auto r = app_core::ocr::paddle_ocr_recognize(path, std::nullopt, *models_);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().rfind("Failed to open image: ", 0), 0u) << r.error();
  }
}

TEST_F(Pipeline, AngleClassifierTurnsUpsideDownText) {
  app_core::ocr::PipelineConfig config;
  config.detection_model = test_models() / "ch_PP-OCRv4_det_infer.onnx";
  config.recognition_model = test_models() / "ch_PP-OCRv4_rec_infer.onnx";
  config.dictionary = test_models() / "ppocr_keys_v1.txt";
  config.classifier_model = test_models() / "ch_ppocr_mobile_v2.0_cls_infer.onnx";
  auto pipeline = app_core::ocr::OcrPipeline::build(config);
  ASSERT_TRUE(pipeline) << pipeline.error();
  cv::Mat image = cv::imread(picture("upside.png", {{"Upside down", 20, 50, 48}}).string(), cv::IMREAD_COLOR);
  cv::rotate(image, image, cv::ROTATE_180);
  app_core::ocr::ImageView view{image.cols, image.rows, image.ptr<std::uint8_t>(0), image.step[0]};
  auto out = (*pipeline)->recognize({view});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  ASSERT_EQ((*out)[0].size(), 1u);
  EXPECT_EQ((*out)[0][0].text.value_or(""), "Upside down");
}

TEST(PipelineBuild, NamesTheMissingOrBrokenPart) {
  TempDir dir;
  app_core::ocr::PipelineConfig config;
  config.detection_model = dir / "absent.onnx";
  config.recognition_model = test_models() / "ch_PP-OCRv4_rec_infer.onnx";
  config.dictionary = test_models() / "ppocr_keys_v1.txt";
  auto missing = app_core::ocr::OcrPipeline::build(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("detection model: ", 0), 0u) << missing.error();

  test_support::write_file(dir / "garbage.onnx", "not a model");
  config.detection_model = test_models() / "ch_PP-OCRv4_det_infer.onnx";
  config.recognition_model = dir / "garbage.onnx";
  auto broken = app_core::ocr::OcrPipeline::build(config);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("recognition model: ", 0), 0u) << broken.error();
}

// What can lie under a model file's name and is no file: a FIFO (ONNX
// Runtime's plain read, and the dictionary's, waited for a writer for good),
// a link to /dev/zero (the dictionary read without end), a folder, 2 GB of
// nothing (sparse). Building fails at once and names the part.
TEST(PipelineBuild, APartThatIsNoFileFailsAtOnce) {
  TempDir dir;
  const struct {
    const char* name;
    void (*make)(const fs::path&);
  } forms[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"2 GB", [](const fs::path& p) { test_support::write_file(p, ""); fs::resize_file(p, 2ull << 30); }},
  };
  const char* parts[] = {"detection model: ", "recognition model: ", "angle classifier: ", "cannot read the dictionary"};
  for (std::size_t part = 0; part < 4; ++part) {
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(parts[part]) + form.name);
      app_core::ocr::PipelineConfig config;
      config.detection_model = test_models() / "ch_PP-OCRv4_det_infer.onnx";
      config.recognition_model = test_models() / "ch_PP-OCRv4_rec_infer.onnx";
      config.classifier_model = test_models() / "ch_ppocr_mobile_v2.0_cls_infer.onnx";
      config.dictionary = test_models() / "ppocr_keys_v1.txt";
      fs::path* target[] = {&config.detection_model, &config.recognition_model, &config.classifier_model,
                            &config.dictionary};
      const fs::path hostile = dir / "part";
      fs::remove_all(hostile);
      form.make(hostile);
      *target[part] = hostile;
      auto built = std::async(std::launch::async, [&] { return app_core::ocr::OcrPipeline::build(config); });
      const bool answered = built.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      // A reader still waiting on the FIFO (the fault) gets its end of file.
      if (const int fd = ::open(hostile.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
      EXPECT_TRUE(answered) << "building waited";
      auto result = built.get();
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(parts[part]), std::string::npos) << result.error();
    }
  }
}
