// The one road by which the system reads a picture: the operating system's
// engine first, the ONNX fallback when it fails or finds no text. Log target
// "app_core::ocr".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/command_utils.h"
#include "app_core/ocr/records.h"
#include "runtime/result.h"
#include "runtime/runtime.h"

namespace shell {
class App;
}

namespace app_core::ocr {

struct OcrRequest {
  std::string image_path;  // as the caller wrote it
  std::vector<std::string> languages;
  std::optional<OcrRegion> region;
  std::filesystem::path models_dir;
};

// Blocks its thread for both engines: run it on the blocking pool. The
// system engine's error or empty result is dropped; the fallback's answer is
// final.
runtime::Result<OcrResult> ocr_fallback_task(const OcrRequest& request);

// The per-picture routine of every OCR command: logs the request, sets up
// ONNX Runtime once, finds the model folder and runs the chain on the
// blocking pool, waiting for it. Errors: the model folder's, the chain's, or
// "OCR task failed: <what>" when the job itself broke.
runtime::Result<OcrResult> ocr_image_task(const shell::App& app, std::string image_path,
                                          std::vector<std::string> languages, std::optional<OcrRegion> region);

// Runs `work` (returning runtime::Result<T>) as one job of the blocking pool
// and waits for it. A job that breaks instead of answering fails with
// `prefix` followed by "task <n> panicked with message <quoted text>" (or
// "task <n> panicked"), n being the job's number.
template <class T, class Work>
runtime::Result<T> run_blocking_job(std::string_view prefix, Work work) {
  auto job = runtime::spawn_blocking([work = std::move(work), prefix = std::string(prefix)]() mutable {
    return command_utils::run_guarded<T>(prefix, work);
  });
  return job.wait();
}

// The first `n` characters of UTF-8 text (never half a character).
std::string first_characters(std::string_view text, std::size_t n);

}  // namespace app_core::ocr
