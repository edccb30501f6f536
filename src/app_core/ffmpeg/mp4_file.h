// What an MP4 file (and its kin: M4A, MOV) holds, read from its boxes
// without decoding or starting a program: whether a player can play it,
// whether all it indexes is on disk, and where its picture and its sound
// begin and end. The recorder reads its files with it while FFmpeg writes
// them, and the judge of a written file reads every MP4 result with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace app_core::ffmpeg {

struct Mp4File {
  // Its whole index ("moov") and samples: in a whole fragment ("moof" whose
  // samples all lie in the data on disk) or, in a file written in one
  // piece, every chunk its index names inside a data box as it stands.
  bool plays = false;
  // All it indexes is on disk: every chunk of a file in one piece (its
  // offset and size inside a data box's bytes that are there, whatever the
  // box's size field says, "to the end of the file" too), every fragment's
  // samples. Unset: why not, in a few words ("its index names data past the
  // end of the file", "a fragment is cut", "it has no index").
  bool whole = false;
  std::string cut;
  // Where the picture track and the sound track begin and end on the
  // file's time line (presentation time: the edit list applied, a leading
  // empty edit as a later start), in seconds: over the fragments that are
  // whole (a fragment's decode time plus its samples) in a fragmented file,
  // from the index in a file written in one piece; none without such a
  // track.
  std::optional<double> picture_start, picture_end;
  std::optional<double> sound_start, sound_end;
  // Their codecs by FFprobe's names ("h264", "aac", "opus"), from the first
  // sample description; empty when not known here.
  std::string picture_codec, sound_codec;
  // The sound's sample rate from its sample description (48000); 0 when
  // not known here (a rate the description's 16-bit field cannot hold).
  int sound_rate = 0;
  // The movie's length from its header ("mvhd"), its edits applied: what
  // a player and FFprobe give as the file's length; none when the header
  // gives none (a fragmented file, whose header says 0).
  std::optional<double> movie_length;
  // The most its edit lists skip of a track's packets at its start, in
  // seconds: a copy cut after a key frame holds the packets from that key
  // frame on, and a join by stream copy may show them.
  double skipped = 0;
  // The index was read (not too large to read here).
  bool index_read = false;
};

Mp4File read_mp4_file(const std::filesystem::path& path);

// Whether the file begins as an MP4 does (its first box a "ftyp").
bool looks_like_mp4(const std::filesystem::path& path);

}  // namespace app_core::ffmpeg
