/*
 * Loads ONNX Runtime on demand and keeps its function table and one environment for the whole
 * process. All state sits in a single Loader behind one mutex; the functions ending in _locked
 * expect the caller to hold it. Loading goes from a candidate file through open_locked to a bound
 * table, and the environment is created on top of that. Neither is released or replaced
 * afterwards, which is why pointers handed out stay usable after the lock is gone.
 */
#include "app_core/ort_init/loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/module.h"

namespace app_core::ort_init {
namespace {

namespace fs = std::filesystem;

struct Loader {
  std::mutex mutex;
  // Non-null means fully loaded: it is set only after the table is bound.
  void* handle = nullptr;
  fs::path file;
  ort::Api api{};
  std::string version;
  OrtEnv* env = nullptr;
};

Loader& loader() {
  static Loader* l = new Loader();  // lives as long as the process, like the library
  return *l;
}

// Opens `file` (a path, or a bare name for the system's search) and binds
// its table. Called with the lock held.
runtime::Result<void> open_locked(Loader& l, const fs::path& file) {
  auto loaded = platform::load_library(file);
  if (!loaded) return runtime::Err(loaded.error());
  void* handle = *loaded;
  auto get_base = reinterpret_cast<ort::GetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) {
    ::dlclose(handle);
    return runtime::Err(file.string() + ": no OrtGetApiBase in this library");
  }
  // Both the base and the table can be null; get_api returns null for a revision the library does
  // not support.
  const ort::ApiBase* base = get_base();
  const void* table = base ? base->get_api(ort::kRequestedApiVersion) : nullptr;
  if (table == nullptr) {
    ::dlclose(handle);
    return runtime::Err(file.string() + ": the library does not offer interface revision " +
                        std::to_string(ort::kRequestedApiVersion));
  }
  // The Loader is written only from here on, after the last check, so a rejected file leaves it
  // untouched and the next candidate can be tried.
  ort::bind_api(table, l.api);
  l.handle = handle;
  l.file = file;
  l.version = base->get_version_string ? base->get_version_string() : "";
  return {};
}

std::vector<fs::path> default_candidates() {
  std::vector<fs::path> out;
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("VELMORA_ONNXRUNTIME_LIB"); env && *env) out.emplace_back(env);
  out.emplace_back("libonnxruntime.so");
#ifdef VELMORA_ORT_DEPS_LIBRARY
  out.emplace_back(VELMORA_ORT_DEPS_LIBRARY);
#endif
  return out;
}

// Takes the first candidate that opens. Errors are collected and joined with "; ", and show up
// only if all candidates fail.
runtime::Result<void> ensure_loaded_locked(Loader& l) {
  if (l.handle) return {};
  std::string tried;
  for (const auto& candidate : default_candidates()) {
    auto opened = open_locked(l, candidate);
    if (opened) return {};
    if (!tried.empty()) tried += "; ";
    tried += opened.error();
  }
  return runtime::Err("ONNX Runtime library not found (" + tried + ")");
}

}  // namespace

std::string status_text(const ort::Api& api, OrtStatus* status) {
  if (status == nullptr) return {};
  // The message belongs to the status, so it must be copied before the release.
  std::string text = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return text;
}

runtime::Result<void> load_library(const fs::path& file) {
  auto& l = loader();
  std::lock_guard lock(l.mutex);
  if (l.handle) {
    std::error_code ec;
    // Accepts another spelling of the same file, such as a symbolic link. If the comparison itself
    // fails, equivalent returns false and the call is refused.
    if (l.file == file || fs::equivalent(l.file, file, ec)) return {};
    return runtime::Err("ONNX Runtime is already loaded from " + l.file.string());
  }
  return open_locked(l, file);
}

runtime::Result<bool> install_environment() {
  auto& l = loader();
  std::lock_guard lock(l.mutex);
  if (l.env) return false;
  if (auto loaded = ensure_loaded_locked(l); !loaded) return runtime::Err(loaded.error());
  OrtEnv* env = nullptr;
  // The new environment goes into the Loader only after success, so a later call can try again
  // after a failure.
  if (auto err = status_text(l.api, l.api.CreateEnv(ort::LogLevel::Error, "velmora", &env)); !err.empty())
    return runtime::Err("Failed to create the ONNX Runtime environment: " + err);
  l.env = env;
  return true;
}

runtime::Result<const ort::Api*> api() {
  auto& l = loader();
  std::lock_guard lock(l.mutex);
  if (auto loaded = ensure_loaded_locked(l); !loaded) return runtime::Err(loaded.error());
  return &l.api;
}

runtime::Result<OrtEnv*> environment() {
  // install_environment takes the lock itself and std::mutex is not recursive, so it must run
  // before the lock below. The environment is never cleared, so it is still there in between.
  if (auto installed = install_environment(); !installed) return runtime::Err(installed.error());
  auto& l = loader();
  std::lock_guard lock(l.mutex);
  return l.env;
}

// Only reads what is stored; asking for the version does not load the library.
std::string library_version() {
  auto& l = loader();
  std::lock_guard lock(l.mutex);
  return l.version;
}

fs::path library_file() {
  auto& l = loader();
  std::lock_guard lock(l.mutex);
  return l.file;
}

}  // namespace app_core::ort_init
