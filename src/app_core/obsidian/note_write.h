// Writing note files so that no reader ever sees half a note.
//
// Every write goes to a temporary file of its own (a unique name beside the
// target, created exclusively, flushed to disk) that then takes the target's
// place by a rename; a failed write removes its temporary file. Writes of one
// target within the process are serialised, so two writers never interleave
// their compare and replace.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/result.h"

namespace app_core::obsidian {

namespace fs = std::filesystem;

// Replaces (or creates) `path` with `content`. Errors: "failed to write temp
// file: <system text>", "failed to finalize file: <system text>". The folder
// must exist.
runtime::Result<void> write_file_atomic(const fs::path& path, std::string_view content);

// Creates `path` with `content` only when nothing is there; false, with
// nothing written, when the name is taken by then. Same errors.
runtime::Result<bool> create_file_exclusive(const fs::path& path, std::string_view content);

// False, with nothing written, when `path` already holds exactly `content`;
// otherwise as write_file_atomic, true.
runtime::Result<bool> write_file_if_changed(const fs::path& path, std::string_view content);

// For a file that must change together with another (a note and its
// subtitles: both or neither): `content` written to a temporary file beside
// `path`, flushed, with nothing at `path` changed yet; none when `path`
// already holds exactly `content`. Same errors.
runtime::Result<std::optional<fs::path>> stage_if_changed(const fs::path& path, std::string_view content);
// Moves a staged file onto `path`; the staged file is removed when that
// fails ("failed to finalize file: <system text>").
runtime::Result<void> publish_staged(const fs::path& staged, const fs::path& path);

}  // namespace app_core::obsidian
