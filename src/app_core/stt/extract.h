// Unpacking model archives (".tar.bz2" with one top-level folder) into a
// model folder, the top-level folder dropped.
//
// Two layers, tried in order: libarchive in process, then the system's tar.
// A layer that fails or leaves the folder empty is cleared away before the
// next runs. The in-process layer refuses entries that would land outside
// the folder (absolute paths, ".."), links, and anything that is neither a
// file nor a folder; after such a refusal the system tar is not tried, since
// it would only be asked to unpack the same hostile archive.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace app_core::stt {

inline constexpr const char* kInProcessLayer = "built-in bzip2 reader";
inline constexpr const char* kSystemTarLayer = "system tar";

// Errors: "Failed to create model dir: ...", or "Failed to extract <archive>
// (<n> bytes) → <folder>\n<one line per layer>\nHints: check antivirus, disk
// space, and file permissions."
runtime::Result<void> extract_model_archive(const std::filesystem::path& archive,
                                            const std::filesystem::path& folder);

// The layers on their own.
struct LayerError {
  std::string message;
  bool refused_for_safety = false;
};
tl::expected<void, LayerError> extract_in_process(const std::filesystem::path& archive,
                                                  const std::filesystem::path& folder);
runtime::Result<void> extract_with_system_tar(const std::filesystem::path& archive,
                                              const std::filesystem::path& folder);

// Removes everything in `folder` but its ".complete" marker; silent.
void clear_model_dir(const std::filesystem::path& folder);

}  // namespace app_core::stt
