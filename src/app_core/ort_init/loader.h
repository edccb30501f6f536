// The ONNX Runtime loader: the library, loaded from a file at run time, and
// the one process-wide environment every inference session is created in
// (text recognition's sessions and any other user of the library share it).
//
// The library is loaded at most once per process. `load_library` picks the
// file; when nobody did, the first `api()` call falls back to the default
// lookup: $VELMORA_ONNXRUNTIME_LIB, then "libonnxruntime.so" through the
// system's search order, then the copy in the dependency cache the build was
// configured with.
#pragma once

#include <filesystem>
#include <string>

#include "app_core/ort_init/ort_api.h"
#include "runtime/result.h"

namespace app_core::ort_init {

// Loads the library from `file` and binds its table. Fails with the system's
// text when the file cannot be loaded or has no `OrtGetApiBase`; when a
// library is already loaded, succeeds only if it came from the same file.
runtime::Result<void> load_library(const std::filesystem::path& file);

// Installs the process-wide environment: true when this call made it, false
// when it existed already. Fails when no library can be loaded or the
// library refuses.
runtime::Result<bool> install_environment();

// The bound table, loading the library by the default lookup when none is
// loaded yet. The error text says which files were tried.
runtime::Result<const ort::Api*> api();

// The process-wide environment, installed on first use.
runtime::Result<OrtEnv*> environment();

// The version text of the loaded library ("1.28.2"); empty when none is loaded.
std::string library_version();

// The file the library came from; empty when none is loaded.
std::filesystem::path library_file();

// The text of a failed call, releasing the status. Empty for success.
std::string status_text(const ort::Api& api, OrtStatus* status);

}  // namespace app_core::ort_init
