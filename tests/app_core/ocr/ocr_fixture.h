// What the text-recognition tests share: the PP-OCR test models of the
// dependency cache laid out as a model folder under the names the engine
// loads, pictures with known text, and the events a headless shell recorded.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/headless.h"
#include "support/rendered_text.h"
#include "support/temp_dir.h"

namespace ocr_test {

namespace fs = std::filesystem;

inline fs::path test_models() { return fs::path(VELMORA_OCR_TEST_MODELS); }

// A model folder whose three files link to the test models (PP-OCRv4 shares
// the v5 pipeline), without making them count as there (they are not the
// sizes of the downloaded set). Returns the folder.
inline fs::path link_test_models(const fs::path& dir) {
  fs::create_directories(dir);
  fs::create_symlink(test_models() / "ch_PP-OCRv4_det_infer.onnx", dir / "pp-ocrv5_mobile_det.onnx");
  fs::create_symlink(test_models() / "ch_PP-OCRv4_rec_infer.onnx", dir / "pp-ocrv5_mobile_rec.onnx");
  fs::create_symlink(test_models() / "ppocr_keys_v1.txt", dir / "ppocrv5_dict.txt");
  return dir;
}

inline void expect_model_sizes_of(const fs::path& dir);

// The same, counting as there: VELMORA_OCR_MODEL_SIZES names their sizes.
inline fs::path make_model_folder(const fs::path& dir) {
  link_test_models(dir);
  expect_model_sizes_of(dir);
  return dir;
}

// Makes the model files of `dir` count as present: their sizes become the
// expected ones (the test models are not the sizes of the downloaded set).
inline void expect_model_sizes_of(const fs::path& dir) {
  std::string sizes;
  for (const char* name : {"pp-ocrv5_mobile_det.onnx", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"}) {
    if (!sizes.empty()) sizes += ",";
    sizes += std::string(name) + "=" + std::to_string(fs::file_size(dir / name));
  }
  ::setenv("VELMORA_OCR_MODEL_SIZES", sizes.c_str(), 1);
}

// The payloads of the events named `name` that `app` recorded, in order.
inline std::vector<nlohmann::ordered_json> event_payloads(const shell::HeadlessApp& app, const std::string& name) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : app.events())
    if (e.event == name) out.push_back(e.payload);
  return out;
}

}  // namespace ocr_test
