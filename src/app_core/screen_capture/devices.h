// The capture devices FFmpeg sees, and the merge of a finished recording's
// chunks into one file. Neither touches the recorder's state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "runtime/result.h"

namespace app_core::screen_capture {

// Command "list_capture_devices": the PulseAudio sources FFmpeg lists
// ("ffmpeg -hide_banner -sources pulse", at most 10 s per attempt), each
// line as printed without its line end; empty without a sound server.
runtime::Result<std::vector<std::string>> list_capture_devices(ffmpeg::ToolContext ctx);
// The source lines of such a listing: after a "Auto-detected sources for"
// heading, the lines that begin with "*" (the default) or a blank.
std::vector<std::string> capture_source_lines(std::string_view listing);

// Command "merge_recording_chunks": arguments `chunkPaths` and `outputPath`.
// One chunk answers that chunk unchanged and writes nothing. Two or more are
// joined by FFmpeg's concat demuxer with stream copy into a temporary file
// beside `outputPath`, which replaces `outputPath` only once FFmpeg
// succeeded; answers `outputPath` as given.
//
// The concat list can name nothing but these files: every chunk must be an
// absolute path without control characters of an existing regular file,
// FFmpeg reads the list with "-protocol_whitelist file", and the list itself
// is a private file of this merge, removed on every outcome.
runtime::Result<std::string> merge_recording_chunks(ffmpeg::ToolContext ctx, std::vector<std::string> chunk_paths,
                                                    std::string output_path);

}  // namespace app_core::screen_capture
