// Plain file access for the interface: existence, text reading, folder
// listing, and the small path and name rules that several media features
// share (asset URLs, screenshot stems, canonical paths).
//
// Nothing here keeps state or changes anything on disk. Log lines go to
// app_core::file_ops with the prefix "[FileOps]".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/file_ops/records.h"
#include "runtime/result.h"

namespace app_core::file_ops {

// read_text_file answers at most this many bytes...
inline constexpr std::uint64_t kReadTextFileMaxBytes = 32ull << 20;
// ...and waits at most this long for the read on the blocking pool.
inline constexpr std::chrono::seconds kReadTextFileWait{30};

// Command "file_exists" (path): the path's metadata can be read, links
// followed; files and folders both count.
bool file_exists(const std::string& path);

// Command "read_text_file" (path): the whole file as strict UTF-8 (a
// byte-order mark stays, line ends stay). Reads on the blocking pool and
// waits for it at most kReadTextFileWait. Errors: "File not found: {path}",
// "Failed to read file: {reason}" (a folder, a read error, bytes that are not
// UTF-8, more than kReadTextFileMaxBytes, or the wait running out).
runtime::Result<std::string> read_text_file(const std::string& path);

// Command "list_directory" (folderPath), run by the dispatch on the blocking
// pool: the folder's entries without those whose name begins with ".",
// folders first, then by lower-cased name (equal keys keep listing order).
// Errors: "Directory not found: {path}", "Path is not a directory: {path}",
// "Failed to read directory: {reason}".
runtime::Result<std::vector<DirectoryEntry>> list_directory(const std::string& folder_path);

// The web view's asset URL as a local path: `command_utils::asset_url_to_path`.
std::string asset_url_to_path(std::string_view url);

// Each of < > : / \ | ? * " and every control character (U+0000..U+001F,
// U+007F..U+009F) replaced by "_".
std::string replace_forbidden_chars(std::string_view text);

// A safe file stem for a manual screenshot: forbidden characters replaced,
// white space trimmed, final dots removed, trimmed again, cut to 80
// characters; "screenshot" when nothing is left.
std::string sanitize_screenshot_stem(std::string_view name);

// The absolute path with every link resolved, as text (lossy); the input
// unchanged when the path cannot be resolved.
std::string canonical_path_string(const std::string& path);

// Unicode lower case of UTF-8 text (invalid sequences become U+FFFD).
std::string unicode_lower(std::string_view text);

}  // namespace app_core::file_ops
