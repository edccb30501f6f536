/*
 * Answers for a system without this engine: recognition ends in an error, and the language queries
 * report nothing installed or installable.
 */
#include "app_core/ocr/windows_ocr.h"

#include <filesystem>

namespace app_core::ocr {

runtime::Result<OcrResult> windows_ocr_recognize(const std::string& image_path,
                                                 const std::vector<std::string>& /*languages*/,
                                                 const std::optional<OcrRegion>& /*region*/) {
  // canonical requires the file to exist, so a missing picture gives the path error rather than
  // the engine one.
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(image_path, ec);
  if (ec) return runtime::Err("Failed to resolve path: " + ec.message());
  (void)canonical;
  return runtime::Err("Failed to create OCR engine: Windows.Media.Ocr is not available on this system");
}

std::vector<std::string> windows_ocr_languages() { return {}; }

bool windows_ocr_languages_installable() { return false; }

}  // namespace app_core::ocr
