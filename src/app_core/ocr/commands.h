// The text-recognition commands of the interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_core/ocr/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::ocr {

// "ocr_image": keys `imagePath`, `languages`, `region` (optional). The
// picture's text, or the recognition's error text.
runtime::Result<OcrResult> ocr_image(const shell::App& app, const std::string& image_path,
                                     const std::vector<std::string>& languages, std::optional<OcrRegion> region);

// "ocr_images_batch": keys `imagePaths`, `languages`, `region` (optional).
// One result per path, in order; a picture that fails gives an entry with
// engine "error" (its text goes to the log). Emits "ocr-progress"
// {current, total, progress} before each picture.
std::vector<OcrResult> ocr_images_batch(const shell::App& app, const std::vector<std::string>& image_paths,
                                        const std::vector<std::string>& languages, std::optional<OcrRegion> region);

// "ocr_model_status": key `languages` (optional; absent or null: "zh-Hans",
// "en-US").
runtime::Result<OcrModelStatus> ocr_model_status(const shell::App& app,
                                                 std::optional<std::vector<std::string>> languages);

// "get_ocr_engine_info": the system engine, then the ONNX fallback.
std::vector<OcrEngineInfo> get_ocr_engine_info();

}  // namespace app_core::ocr
