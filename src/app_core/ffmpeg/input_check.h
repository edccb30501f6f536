// FFmpeg's report of an input it could not read whole.
//
// FFmpeg's HLS reader skips a segment or a key it cannot fetch ("Failed to
// open segment 4 of playlist 0", after the server's 404), or a segment whose
// body was cut ("Stream ends prematurely at 12690, should be 25380"), and
// goes on; the run still exits 0 and the file it leaves plays, with a gap.
// Such a line in the report fails the run, whatever the file looks like
// afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_core::ffmpeg {

// The line itself (without FFmpeg's "[hls @ 0x...] " prefix) when `line` of
// FFmpeg's report says a piece of an input was skipped; none otherwise.
std::optional<std::string> find_input_failure(std::string_view line);

}  // namespace app_core::ffmpeg
