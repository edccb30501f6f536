// Reading the metadata of an ONNX model file without loading it: the
// top-level fields of the model are walked and skipped, so even a large
// model costs a few small reads.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "runtime/result.h"

namespace app_core::stt {

// The model's metadata (key → value), or why the file is no readable ONNX
// model: "<path>: not an ONNX model", "<path>: truncated", "<path>: cannot open".
runtime::Result<std::map<std::string, std::string>> read_onnx_metadata(const std::filesystem::path& path);

}  // namespace app_core::stt
