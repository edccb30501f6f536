// What an MP4 file (and its kin: M4A, MOV) holds, read from its boxes
// without decoding or starting a program: whether a player can play it, and
// how long its picture and its sound last. The recorder reads its files with
// it while FFmpeg writes them, and the check of a written file reads every
// MP4 result with it.
#pragma once

#include <filesystem>
#include <optional>

namespace app_core::ffmpeg {

struct Mp4File {
  // Its whole index ("moov") and samples: in a whole fragment ("moof") with
  // its data after it or, in a file written in one piece, a data box.
  bool plays = false;
  // Where the picture track and the sound track end on the file's time
  // line, in seconds, over the fragments that are whole (a fragment's decode
  // time plus its samples), or the index's length for a file written in one
  // piece; none without such a track.
  std::optional<double> picture_end;
  std::optional<double> sound_end;
  // The movie's length from its header ("mvhd"), its edits applied: what
  // a player and FFprobe give as the file's length; none when the header
  // gives none (a fragmented file, whose header says 0).
  std::optional<double> movie_length;
};

Mp4File read_mp4_file(const std::filesystem::path& path);

// Whether the file begins as an MP4 does (its first box a "ftyp").
bool looks_like_mp4(const std::filesystem::path& path);

}  // namespace app_core::ffmpeg
