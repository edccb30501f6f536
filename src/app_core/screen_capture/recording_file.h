// What a recording's MP4 file holds, read from its boxes without decoding:
// whether a player can play it, and how long its picture and its sound last.
#pragma once

#include <filesystem>
#include <optional>

namespace app_core::screen_capture {

struct RecordingFile {
  // Its whole index ("moov") and samples: in a whole fragment ("moof") with
  // its data after it or, in a file written in one piece, a data box.
  bool plays = false;
  // Where the picture track and the sound track end on the file's time
  // line, in seconds, over the fragments that are whole (a fragment's decode
  // time plus its samples), or the index's length for a file written in one
  // piece; none without such a track.
  std::optional<double> picture_end;
  std::optional<double> sound_end;
};

RecordingFile read_recording_file(const std::filesystem::path& path);

}  // namespace app_core::screen_capture
