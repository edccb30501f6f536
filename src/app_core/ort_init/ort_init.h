// Points the ONNX Runtime loader at the library shipped among the
// application's resources, once per process, before the first inference
// session is made. Log target "app_core::ort_init".
#pragma once

#include <filesystem>

namespace shell {
class App;
}

namespace app_core::ort_init {

// The library's file name in the resources' "binaries" folder.
inline constexpr const char* kBundledLibraryName = "libonnxruntime.so";

// Runs the one-time set-up on the first call; later calls return at once
// (a call that arrives while another thread runs it waits for that run).
// Never fails: every failure is logged and the loader is left to its
// default lookup.
void ensure_onnxruntime(const shell::App& app);

// The one-time body, given the resource folder or the resolver's error
// text. Exposed for tests; call `ensure_onnxruntime` instead.
void init_onnxruntime_once(const std::filesystem::path* resource_dir, const std::string& resolve_error);

}  // namespace app_core::ort_init
