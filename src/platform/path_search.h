// Finding programs: the Linux form of `where`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace platform {

// Looks `name` up in a PATH text (entries separated by ":"). Only absolute
// entries count: an empty or relative entry would mean the current folder
// and is skipped. A hit must be a regular file (after symlinks) that we may
// execute. A name containing "/" is not searched; none is returned.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_text);

// The same with this process's PATH (none when PATH is unset).
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// True for a regular file (after symlinks) that we may execute.
bool is_executable_file(const std::filesystem::path& path);

// The running executable (/proc/self/exe).
runtime::Result<std::filesystem::path> current_exe();

// File name of a tool program on this platform: "ffmpeg" stays "ffmpeg"
// (no ".exe" suffix on Linux).
std::string exe_name(std::string_view tool);

}  // namespace platform
