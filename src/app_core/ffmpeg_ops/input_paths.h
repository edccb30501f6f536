// Input paths of the encoding commands and the state of a burn's target.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace app_core::ffmpeg_ops {

// Whether `path` can be read as given, or after one of the two usual
// repairs of a pasted path (backslashes, surrounding double quotes); every
// try is logged. Error: "File not accessible (<first error>): <path>".
runtime::Result<void> check_file_accessible(const std::string& path);

// Renames `source` over `destination`; when that fails, deletes the
// destination and renames again. The error is the failing step's.
runtime::Result<void> replace_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// The user's message when a finished file could not take the old one's place.
runtime::Result<void> replace_failure_message(const runtime::Result<void>& replaced, const std::string& new_file);

// "missing", "present" or "busy" (another program holds the file with a
// lock that keeps us from opening it for reading and writing).
std::string probe_output_file_state(const std::string& output_path);

// Command "burn_output_state": key `outputPath`.
std::string burn_output_state(const std::string& output_path);

}  // namespace app_core::ffmpeg_ops
