// The model files of the ONNX fallback engine: their folder, which of them
// are missing, and the sources they are downloaded from.
//
// The sources are settings: the two endpoints of the maker's (raced for
// speed) and the public release of the models, each overridable from the
// environment so tests point them at a server on 127.0.0.1. A file's address
// is its source's base address, "/" and the file name.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::ocr {

// "<application data>/ocr_models"; the folder is neither made nor read.
// Error: "Cannot resolve app data dir: <resolver's text>".
runtime::Result<std::filesystem::path> ocr_models_dir(const shell::App& app);

// The same folder built without the shell, from the user's data folder and
// the standard identifier; an empty path when no data folder is known.
std::filesystem::path default_ocr_models_dir();

// The size a model file must have: its entry in OCR_MODEL_FILES, unless
// VELMORA_OCR_MODEL_SIZES ("name=bytes,name=bytes") names another (a build
// that ships another model set; the tests' models).
std::uint64_t expected_model_size(std::string_view name);

// Names of the model files (table order) that are absent, do not open for
// reading as regular files, or are not exactly their expected size.
// Contents are not read. The one rule of what
// counts as there: the status command, the model download and the engine
// that reads the files all ask it, so they never disagree.
std::vector<std::string> missing_ocr_model_files(const std::filesystem::path& models_dir);
bool paddle_models_present(const std::filesystem::path& models_dir);
// Why the model set in `models_dir` does not count as there, naming the
// first file that does not ("PaddleOCR model file not found: <path>", or
// its size against the expected one); empty when every file does.
std::string ocr_model_files_fault(const std::filesystem::path& models_dir);

// The check a downloaded model file must pass before it is put in place,
// the speech models' rule: its size when one is known (`expected_size` not
// 0), its SHA-256 when a digest is known (hex, any case); a file for which
// neither is known passes. Empty when it passes, else the reason ("size
// mismatch for <name> from <base>" or "checksum mismatch for <name> from
// <base>").
std::string check_model_file(const std::filesystem::path& file, const std::string& name, const std::string& base,
                             std::uint64_t expected_size, std::string_view expected_sha256);

// Addresses from app_core::endpoints.
struct OcrModelSources {
  std::string cdn;      // raced
  std::string mirror;   // raced
  std::string release;  // never raced, always last
  // VELMORA_OCR_MODEL_SHA256: "name=hex,name=hex"; a file with a digest here
  // must match it before it is put in place (no registry reachable here
  // publishes the digests of these files, so none is built in). Without one
  // the size check alone decides.
  std::vector<std::pair<std::string, std::string>> sha256;

  static OcrModelSources from_environment();
  // The expected digest of `file`, empty when none is set.
  std::string digest_of(const std::string& file) const;
};

}  // namespace app_core::ocr
