// Content types by file extension, for answers that serve local files.
#pragma once

#include <string_view>

namespace app_core::media_server {

// The type of the file name's extension (the text after its last dot, letter
// case ignored; a name whose only dot leads it has none), or
// "application/octet-stream" when there is no extension or no row for it.
std::string_view content_type_for_path(std::string_view path);

}  // namespace app_core::media_server
