// The ".complete" marker of an installed model folder (speech and
// diarisation models alike).
//
// The marker is written last, after every file below the folder was flushed
// to disk, and lists each file's size: {"files":{"<relative path>":<bytes>}}.
// A folder counts as installed only while each listed file is still there
// with its size, so a model cut by a full disk, or changed since, is not
// "available" and a new download replaces it. The marker of earlier
// versions (the text "ok", no listing) still counts: it cannot be checked,
// and those installs are the users' own.
#pragma once

#include <filesystem>

#include "runtime/result.h"

namespace app_core::stt {

// Flushes every file and folder below `folder` and then writes the marker.
// Errors name the file and the system's reason; the caller clears the
// folder.
runtime::Result<void> seal_model_folder(const std::filesystem::path& folder);

// Whether `folder` holds a marker whose listed files are all present, as
// regular files, with their sizes.
bool model_folder_complete(const std::filesystem::path& folder);

}  // namespace app_core::stt
