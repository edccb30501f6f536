// The one rule for paths the interface names as input files.
//
// A command that reads a file the interface named, or hands it to a tool
// (FFmpeg, FFprobe, yt-dlp, the speech worker, an upload), first makes sure
// the path is no FIFO, device or socket: a FIFO without a writer or a device
// such as /dev/zero would hold the command (and its tool) for minutes or for
// ever. Such a path is refused at once with "Not a regular file: <path>".
// The check never blocks: the path is opened with O_NONBLOCK and its type
// read from the open descriptor.
//
// A path that does not exist, cannot be opened or names a folder passes: the
// command reports it at once in its own words, as before (opening a folder or
// handing it to a tool fails without waiting). Call the check first thing in
// the command's handler:
//
//   if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace app_core::command_utils {

// The web view's asset URL ("asset://localhost/...", "https://asset.localhost/...",
// "asset://...") as a local path, percent-decoded; other texts unchanged.
std::string asset_url_to_path(std::string_view url);

// "Not a regular file: <path>" when `path` (an asset URL: the file it
// names) names a FIFO, a device or a socket (links followed); otherwise
// success.
runtime::Result<void> require_regular_file(std::string_view path);

// The same for every path of a list; the first refusal is the answer.
runtime::Result<void> require_regular_files(const std::vector<std::string>& paths);

// The rule for a picture the interface names: a folder is refused with the
// same text as well, before any engine is loaded (a picture decoder would
// only report it later, and without the path). A path that does not exist
// passes, for the reader to report.
runtime::Result<void> require_regular_picture(std::string_view path);

}  // namespace app_core::command_utils
