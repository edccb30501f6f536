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

// A note and its subtitles (one folder), changed together: after a failure
// or a kill the folder holds both older texts or both newer ones
// (note_pair.h). False, with nothing written, when both hold their texts
// already. Names the user keeps as links are written through, one after
// the other. Same errors.
runtime::Result<bool> write_pair_if_changed(const fs::path& note, std::string_view content, const fs::path& srt,
                                            std::string_view srt_content);
// The same for a new note: `note` is taken only when nothing is there
// (false, with nothing written, when it is taken by then), the subtitles
// replace any file of their name.
runtime::Result<bool> create_pair_exclusive(const fs::path& note, std::string_view content, const fs::path& srt,
                                            std::string_view srt_content);

}  // namespace app_core::obsidian
