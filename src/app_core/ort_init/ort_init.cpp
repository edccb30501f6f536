/*
 * Points the process at the bundled ONNX Runtime library and falls back to the library's own
 * lookup when that does not work out. The resource folder is resolved inside a one-time guard and
 * passed down as a path or as the resolver's error text. The body then checks that the file
 * exists, loads it and installs the environment, in that order, and the first step that fails logs
 * its reason and ends the set-up.
 */
#include "app_core/ort_init/ort_init.h"

#include <mutex>
#include <string>

#include "app_core/ort_init/loader.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "text/utf8.h"

namespace app_core::ort_init {
namespace {

constexpr const char* kTarget = "app_core::ort_init";

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string lossy(const std::filesystem::path& p) { return text::utf8::lossy(p.native()); }

}  // namespace

void init_onnxruntime_once(const std::filesystem::path* resource_dir, const std::string& resolve_error) {
  if (resource_dir == nullptr) {
    logging::warn(kTarget, "[ort] resource directory not available ({}); relying on default library search",
                  resolve_error);
    return;
  }
  const auto library = *resource_dir / "binaries" / kBundledLibraryName;
  std::error_code ec;
  // The error_code overload keeps a failed lookup, such as an unreadable folder, from throwing; it
  // counts as "not there".
  if (!std::filesystem::exists(library, ec)) {
    logging::info(kTarget,
                  "[ort] bundled DLL not found at {}, relying on default search (a development build "
                  "copies {} into the build output's resources/binaries folder)",
                  lossy(library), kBundledLibraryName);
    return;
  }
  logging::info(kTarget, "[ort] loading ONNX Runtime from {}", lossy(library));
  if (auto loaded = load_library(library); !loaded) {
    logging::warn(kTarget, "[ort] loading failed ({}); the default library search takes over", loaded.error());
    return;
  }
  auto installed = install_environment();
  if (!installed) {
    logging::warn(kTarget, "[ort] loading failed ({}); the default library search takes over", installed.error());
    return;
  }
  // A false value here is still a success: a failure has already returned above, and the flag is
  // just reported in the log.
  logging::info(kTarget, "[ort] loaded ONNX Runtime from {} (this thread installed: {})", lossy(library),
                *installed ? "true" : "false");
}

void ensure_onnxruntime(const shell::App& app) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto dir = app.path().resource_dir();
    if (dir) {
      // The pointer refers to the local result, which outlives this synchronous call.
      init_onnxruntime_once(&*dir, {});
    } else {
      init_onnxruntime_once(nullptr, dir.error());
    }
  });
}

}  // namespace app_core::ort_init
