// The PP-OCR pipeline on ONNX Runtime: text detection (a DB model), an
// optional text-angle classifier, and text recognition (a CTC model over a
// character dictionary). It reads 8-bit BGR pictures and gives, per picture,
// the text lines it found in reading order with their outlines and scores.
//
// Every setting but the three files has the standard default of the PP-OCR
// mobile models; a zero or an empty value below means that default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace app_core::ocr {

struct PipelineConfig {
  std::filesystem::path detection_model;
  std::filesystem::path recognition_model;
  std::filesystem::path dictionary;
  // Empty: no angle classification (text is taken as upright).
  std::filesystem::path classifier_model;

  int detection_limit_side = 0;     // longest side fed to detection; 0: 960
  float detection_threshold = 0;    // 0: 0.3, pixel probability of text
  float box_threshold = 0;          // 0: 0.6, mean probability inside a box
  float unclip_ratio = 0;           // 0: 2.0, how far a box is grown
  float drop_score = -1;            // below 0: 0.5, lines scoring lower are dropped
  int recognition_batch = 0;        // 0: 6 lines per recognition run
  int threads = 0;                  // 0: the library's default per session
};

// A borrowed picture: 8-bit, three channels in blue-green-red order.
struct ImageView {
  int width = 0;
  int height = 0;
  const std::uint8_t* bgr = nullptr;
  std::size_t stride = 0;  // bytes per row
};

struct PointF {
  float x = 0;
  float y = 0;
};

// One text region: its four corners (top-left, top-right, bottom-right,
// bottom-left) in pixels of the picture, the text and its score.
struct TextRegion {
  std::vector<PointF> polygon;
  std::optional<std::string> text;
  std::optional<float> confidence;
};

class OcrPipeline {
 public:
  // Loads the models and the dictionary; the error names what failed.
  static runtime::Result<std::shared_ptr<const OcrPipeline>> build(const PipelineConfig& config);
  ~OcrPipeline();

  // One result per picture, in order. Thread-safe.
  runtime::Result<std::vector<std::vector<TextRegion>>> recognize(const std::vector<ImageView>& images) const;

 private:
  struct Impl;
  explicit OcrPipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- steps exposed for tests ----

// The characters of a recognition model: index 0 is the CTC blank, then one
// entry per dictionary line (a trailing "\r" dropped), then a blank space.
runtime::Result<std::vector<std::string>> load_ocr_dictionary(const std::filesystem::path& file);

// Greedy CTC decoding of one line: `probs` holds `steps` rows of
// `characters.size()` class scores. Repeated classes collapse, the blank
// (class 0) is dropped; the score is the mean of the kept classes' scores
// (0 when nothing is kept).
struct DecodedLine {
  std::string text;
  float score = 0;
};
DecodedLine ctc_greedy_decode(const float* probs, std::size_t steps, const std::vector<std::string>& characters);

// Detection input size for a picture: the longest side limited to
// `limit_side`, each side then rounded to a multiple of 32 (at least 32).
struct DetectionSize {
  int width = 0;
  int height = 0;
};
DetectionSize detection_input_size(int width, int height, int limit_side);

// Reading order: top to bottom, and left to right among boxes whose top
// edges lie within 10 pixels of each other.
void sort_reading_order(std::vector<std::vector<PointF>>& boxes);

}  // namespace app_core::ocr
