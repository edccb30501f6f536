// Directory-entry naming used when the shortcut-icon update collects the
// names in a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace app_core::app_icon_shortcuts {

// The entry's file name without its folder, or nothing when the name is not
// valid UTF-8 (such entries are left out of the collected names).
std::optional<std::string> dir_entry_file_name(const std::filesystem::directory_entry& entry);

}  // namespace app_core::app_icon_shortcuts
