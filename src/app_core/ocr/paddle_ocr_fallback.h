// The ONNX fallback engine: the PP-OCR models of the model folder on ONNX
// Runtime, one engine per process, built at the first fallback. Log target
// "app_core::ocr::paddle_ocr_fallback".
//
// A build that fails (a model file missing, say) is not kept: the next call
// tries again, so the engine starts working as soon as the models are in
// place. Once built, the engine serves every later call, whatever folder
// that call names.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/ocr/records.h"
#include "runtime/result.h"

namespace app_core::ocr {

class OcrPipeline;

// The engine's name in results and messages.
inline constexpr std::string_view kFallbackEngineName = "ppocr_onnx";

// Model files of the engine, in the order they are tested and loaded.
inline constexpr std::string_view kDetectionModelFile = "pp-ocrv5_mobile_det.onnx";
inline constexpr std::string_view kRecognitionModelFile = "pp-ocrv5_mobile_rec.onnx";
inline constexpr std::string_view kDictionaryFile = "ppocrv5_dict.txt";

// Builds the engine from `models_dir` (no caching here). Errors:
// "OcrModelsRequired: PaddleOCR model file not found: <path>" and
// "Failed to initialize ppocr_onnx: <pipeline's text>", both logged.
runtime::Result<std::shared_ptr<const OcrPipeline>> paddle_ocr_engine(const std::filesystem::path& models_dir);

// Reads one picture file, cut to `region` when given. Blocks its thread.
// Errors: the engine's build error, "Failed to open image: <text>",
// "ppocr_onnx recognition failed: <text>", "ppocr_onnx returned no result".
runtime::Result<OcrResult> paddle_ocr_recognize(const std::string& image_path,
                                                const std::optional<OcrRegion>& region,
                                                const std::filesystem::path& models_dir);

}  // namespace app_core::ocr
