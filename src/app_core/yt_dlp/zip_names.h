// The entry names of a ZIP archive exactly as its central directory stores
// them. The archive reader turns every "\" of a name into "/"; the Deno
// installer needs the name as written, where "\" is no separator.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace app_core::yt_dlp {

// The names in the order of the central directory (ZIP64 archives too).
// Empty when the file cannot be read or its central directory not found.
std::vector<std::string> stored_zip_names(const std::filesystem::path& zip);

}  // namespace app_core::yt_dlp
