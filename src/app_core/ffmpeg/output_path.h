// Where an FFmpeg job writes. Every output path a command is given goes
// through one rule, and FFmpeg always receives it through its "file:"
// protocol with an absolute path, so no name (one with ":" in it, one that
// begins with "-", one that looks like "rtmp:...") can be read as an option
// or another protocol.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace app_core::ffmpeg {

// The file a caller means by `given`:
//   - "file:///a/b.mp4" (or "file://localhost/...") is a file URL, its path
//     percent-decoded; "file:a/b.mp4" is FFmpeg's own form, the rest taken
//     as it is;
//   - a relative path lies in `base_dir` (the working folder when empty);
//   - "." and ".." steps are resolved; the result is absolute.
// Error "输出路径不合法: <given>" for an empty path, a NUL byte, a URL with a
// host or a path that names no file (ends in "/", ".", "..").
runtime::Result<std::filesystem::path> resolve_output_path(std::string_view given,
                                                           const std::filesystem::path& base_dir = {});

// The path `given` names before any folder is put in front of it: the
// "file:" forms undone, nothing joined or normalised (for a caller that
// keeps relative paths inside its folder). The same errors as above.
runtime::Result<std::filesystem::path> output_path_as_given(std::string_view given);

// The same rule for a folder a command writes into: "file:" forms, a
// relative folder in `base_dir` (the working folder when empty), "." and
// ".." resolved, a trailing "/" allowed. Error "输出路径不合法: <given>" for an
// empty text, a NUL byte or a URL with a host.
runtime::Result<std::filesystem::path> resolve_output_folder(std::string_view given,
                                                             const std::filesystem::path& base_dir = {});

// The argument that names `file` for FFmpeg: "file:" and the absolute path.
std::string output_arg_for_ffmpeg(const std::filesystem::path& file);

// The argument that names numbered files in `folder` for FFmpeg's image
// muxer and demuxer: "file:", the absolute folder with every "%" doubled
// (FFmpeg reads the whole text as a printf-style pattern, so a "%" in a
// folder name would be taken for a number), "/" and `name_pattern` as it
// is ("frame_%06d.jpg").
std::string numbered_files_arg(const std::filesystem::path& folder, std::string_view name_pattern);

// Temporary files and work folders of our runs ("<prefix>XXXXXX<suffix>",
// six letters or digits) hold an flock while their run lives. A run killed
// halfway leaves its entry unlocked; the next run of the same output (or
// of the same kind of work) removes such entries with this, and never one a
// living run holds, nor one of another owner or kind. Gives how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                                     std::string_view suffix, bool folders);

// Opens and locks the temporary file (or folder) just made at `path`, on a
// descriptor children do not inherit; close it when the run ends. -1 when
// another run's sweep took it away in between (make another).
int lock_fresh_temporary(const std::filesystem::path& path, bool folder);

}  // namespace app_core::ffmpeg
