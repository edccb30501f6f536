/*
 * Answers the interface's OCR commands on top of the per-picture routine in chain.h. A batch
 * handles its pictures one after the other and holds its caller until the last one is done. The
 * two status queries recognise nothing: they report from the installed system languages and the
 * model files found.
 */
#include "app_core/ocr/commands.h"

#include <nlohmann/json.hpp>

#include "app_core/ocr/chain.h"
#include "app_core/ocr/languages.h"
#include "app_core/ocr/model_files.h"
#include "app_core/ocr/windows_ocr.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::ocr {

runtime::Result<OcrResult> ocr_image(const shell::App& app, const std::string& image_path,
                                     const std::vector<std::string>& languages, std::optional<OcrRegion> region) {
  return ocr_image_task(app, image_path, languages, region);
}

std::vector<OcrResult> ocr_images_batch(const shell::App& app, const std::vector<std::string>& image_paths,
                                        const std::vector<std::string>& languages, std::optional<OcrRegion> region) {
  std::vector<OcrResult> out;
  out.reserve(image_paths.size());
  const auto total = static_cast<std::uint64_t>(image_paths.size());
  // Counting from 1 makes four pictures report 0.25, 0.5, 0.75 and 1.0; the 1.0 goes out before
  // the last picture is read. An empty batch skips the loop, so nothing is emitted and nothing is
  // divided by zero.
  for (std::uint64_t n = 1; n <= total; ++n) {
    nlohmann::ordered_json progress;
    progress["current"] = n;
    progress["total"] = total;
    progress["progress"] = static_cast<double>(n) / static_cast<double>(total);
    (void)app.emit("ocr-progress", progress);
    const auto& path = image_paths[n - 1];
    auto result = ocr_image_task(app, path, languages, region);
    if (result) {
      out.push_back(std::move(*result));
    } else {
      logging::info("app_core::ocr", "OCR failed for {}: {}", path, result.error());
      // The placeholder keeps entry i matched to path i, and its engine name tells a failure from
      // a picture without text.
      out.push_back(OcrResult{{}, {}, std::string(kEngineError)});
    }
  }
  return out;
}

runtime::Result<OcrModelStatus> ocr_model_status(const shell::App& app,
                                                 std::optional<std::vector<std::string>> languages) {
  const std::vector<std::string> requested =
      languages ? std::move(*languages) : std::vector<std::string>{"zh-Hans", "en-US"};
  auto dir = ocr_models_dir(app);
  if (!dir) return runtime::Err(dir.error());
  OcrModelStatus status;
  status.missing_files = missing_ocr_model_files(*dir);
  status.models_present = status.missing_files.empty();
  // Languages match by base, and each requested one must be there. An empty list from the caller
  // is not replaced by the defaults and counts as not covered.
  const bool covered = all_languages_installed(windows_ocr_languages(), requested);
  status.model_dir = dir->string();
  // Either engine is enough. With only English installed, "zh-Hans" and "en-US" requested and the
  // models present, nothing needs downloading and the primary engine is kEnginePaddleOcr.
  status.needs_download = !status.models_present && !covered;
  status.primary_engine = std::string(covered                 ? kEngineWindowsOcr
                                      : status.models_present ? kEnginePaddleOcr
                                                              : kEngineNone);
  status.download_size_bytes = kOcrModelDownloadBytes;
  status.system_ocr_installable = !covered && windows_ocr_languages_installable();
  return status;
}

std::vector<OcrEngineInfo> get_ocr_engine_info() {
  auto installed = windows_ocr_languages();
  // There is no app to ask here, so the default model folder is examined, unlike in
  // ocr_model_status.
  const bool present = paddle_models_present(default_ocr_models_dir());
  std::vector<OcrEngineInfo> out;
  // Braced initialisers are evaluated left to right, so empty() is read before the list is moved
  // away.
  out.push_back({std::string(kEngineWindowsOcr), !installed.empty(), std::move(installed), true});
  out.push_back({std::string(kEnginePaddleOcr), present, {"zh-Hans", "en-US", "ja"}, present});
  return out;
}

}  // namespace app_core::ocr
