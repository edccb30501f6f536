// A folder's videos as a gallery, and the folder picker that chooses it.
#pragma once

#include <string>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/file_ops/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::stills {

// "mp4", "avi", "mov", "mkv", "flv", "wmv", compared exactly.
bool has_video_extension(std::string_view file_name);

// The regular files with a video extension directly in `folder_path`, each
// with its thumbnail, in the folder's own order; a file whose thumbnail
// fails is left out. The error is the system's text for a folder that
// cannot be listed; a folder that does not exist is that error too.
runtime::Result<std::vector<file_ops::VideoFileInfo>> get_video_files(ffmpeg::ToolContext ctx, std::string folder_path);

// The chosen folder's path, or "未选择文件夹".
runtime::Result<std::string> select_folder(const shell::App& app);

}  // namespace app_core::stills
