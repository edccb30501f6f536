// The operating system's OCR engine as the chain sees it. The system engine
// is Windows.Media.Ocr, which does not exist on Linux: the path is still
// resolved as it would be there, and the engine then reports itself
// unavailable, so every request goes on to the ONNX fallback. It has no
// recognizer languages here. Log target "app_core::ocr::windows_ocr".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_core/ocr/records.h"
#include "runtime/result.h"

namespace app_core::ocr {

// Errors: "Failed to resolve path: <system text>" for a picture that cannot
// be opened, else "Failed to create OCR engine: <why>" (always, here).
runtime::Result<OcrResult> windows_ocr_recognize(const std::string& image_path,
                                                 const std::vector<std::string>& languages,
                                                 const std::optional<OcrRegion>& region);

// The tags of the installed recognizers, in the system's order: none here.
std::vector<std::string> windows_ocr_languages();

// Can recognizer languages be added to the system's engine? Not here: the
// install is refused, so no status may offer it.
bool windows_ocr_languages_installable();

}  // namespace app_core::ocr
