// Small file-system and text helpers shared by the local-file commands
// (folder settings, cache, file access, openers), the record store and the
// file fingerprint.
//
// Error texts of the operating system read "<message> (os error <code>)",
// the form every local-file command passes on inside its own messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "text/utf8.h"
#include "runtime/result.h"

namespace app_core::file_ops {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileOpsTarget = "app_core::file_ops";

// "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// A path as text for the interface: parts that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

// A path text the system can hand to the file system: no NUL byte (the C
// interfaces would silently cut the path there) and not empty.
bool usable_path_text(std::string_view path);

// Metadata readable with links followed (files and folders both count).
bool path_exists(const fs::path& path);
// A folder, links followed.
bool is_folder(const fs::path& path);

// Reads a whole regular file. Refuses more than `max_bytes` with "File too
// large: ...", and a FIFO, device or socket with "Not a regular file" (the
// open never waits for a writer). Other errors are os_error_text texts.
runtime::Result<std::string> read_whole_file(const fs::path& path, std::uint64_t max_bytes);

// Replaces `path` with `text` through a uniquely named temporary file in the
// same folder: written, flushed to disk, renamed into place. The folder must
// exist. The error is the os_error_text of the failing step; the temporary
// file is removed on failure.
runtime::Result<void> replace_file_contents(const fs::path& path, std::string_view text);

// `inner` equals `outer` or lies inside it, compared on their weakly
// canonical forms (links and ".." resolved as far as the paths exist).
bool same_or_inside(const fs::path& inner, const fs::path& outer);

}  // namespace app_core::file_ops
