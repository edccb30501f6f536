/*
 * Recognises the text of one picture with up to two engines in turn. ocr_image_task does what
 * needs the app on the calling thread (ONNX Runtime setup, model folder), packs the rest into an
 * OcrRequest, and waits while ocr_fallback_task runs on the blocking pool.
 */
#include "app_core/ocr/chain.h"


#include "app_core/command_utils_paths.h"
#include "app_core/ocr/model_files.h"
#include "app_core/ocr/paddle_ocr_fallback.h"
#include "app_core/ocr/windows_ocr.h"
#include "app_core/ort_init/ort_init.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace app_core::ocr {
namespace {

constexpr const char* kTarget = "app_core::ocr";

}  // namespace

std::string first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each round takes one lead byte and then the continuation bytes (10xxxxxx) behind it. With n =
  // 1, "é" (C3 A9) gives both of its bytes.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

runtime::Result<OcrResult> ocr_fallback_task(const OcrRequest& request) {
  auto system = windows_ocr_recognize(request.image_path, request.languages, request.region);
  // Success with no text is treated like a failure, so a picture without text goes through both
  // engines.
  if (system && !system->full_text.empty()) return system;
  logging::info(kTarget, "Windows OCR empty/failed, trying PaddleOCR fallback");
  return paddle_ocr_recognize(request.image_path, request.region, request.models_dir);
}

runtime::Result<OcrResult> ocr_image_task(const shell::App& app, std::string image_path,
                                          std::vector<std::string> languages, std::optional<OcrRegion> region) {
  logging::info(kTarget, "OCR request: path={}, languages={}, region={}", image_path, logging::quoted_list(languages),
                ocr_region_debug(region));
  // A FIFO, a device or a folder is refused before any engine is loaded.
  if (auto ok = command_utils::require_regular_picture(image_path); !ok) return runtime::Err(ok.error());
  ort_init::ensure_onnxruntime(app);
  auto models_dir = ocr_models_dir(app);
  if (!models_dir) return runtime::Err(models_dir.error());

  // The arguments are moved from here on, so the log line and the file check that read them must
  // come earlier. The job owns its request and borrows nothing from this frame.
  OcrRequest request{std::move(image_path), std::move(languages), region, std::move(*models_dir)};
  auto outcome = run_blocking_job<OcrResult>("OCR task failed: ",
                                             [request = std::move(request)] { return ocr_fallback_task(request); });
  if (!outcome) return runtime::Err(outcome.error());
  logging::info(kTarget, "OCR completed ({}): {} blocks, text='{}'", outcome->engine, outcome->text_blocks.size(),
                first_characters(outcome->full_text, 50));
  return outcome;
}

}  // namespace app_core::ocr
