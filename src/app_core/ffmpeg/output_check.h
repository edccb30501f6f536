// The check of a file FFmpeg wrote, before anything answers success.
//
// FFmpeg can exit 0 after its output failed: the last bytes of a file (its
// index, what the muxer buffered) are written by the trailer and at close,
// and FFmpeg 5.1 reports "Error writing trailer of <file>: No space left on
// device" and "Error closing file <file>: ..." and still ends well. So a run
// counts only when its report names no failed write of the output, and the
// file it left reads back: its index lies inside the file as it stands, and
// each stream is as long as the road asked of it (media_streams.h, the
// judge every editing road goes through), within the road's tolerance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/media_streams.h"
#include "platform/process.h"
#include "runtime/result.h"

namespace app_core::ffmpeg {

// A failed write in FFmpeg's report: the line that says so ("Error writing
// trailer of file:/a.mp4: No space left on device") and the system's words
// for the cause ("No space left on device").
struct WriteFailure {
  std::string line;
  std::string cause;
};

// The first line of `report` (lines end at "\n" or "\r") in which FFmpeg
// says a write of its output failed ("Error writing trailer", "Error closing
// file ", "av_interleaved_write_frame(): ", "Error submitting a packet to the
// muxer", "Error muxing a packet", "Could not write header for output file ")
// because the system refused it: its words after the last ": " are those of
// ENOSPC, EFBIG, EDQUOT, EIO or EROFS. None when there is no such line.
std::optional<WriteFailure> find_write_failure(std::string_view report);

// The same for a whole run: the report's failed write, or the file-size
// limit's signal that ended FFmpeg in the middle of a write (cause "File too
// large", line "ended by signal SIGXFSZ"); none for any other end.
std::optional<WriteFailure> find_write_failure(const platform::ExitStatus& status, std::string_view report);

// The error text of a failed write, the cause first:
// "FFmpeg could not write its output: No space left on device (<line>)".
std::string write_failure_text(const WriteFailure& failure);
// Is `error` (or does it begin with) such a text?
bool is_write_failure_text(std::string_view error);

// FFmpeg's own account of how far its output got: the time of the last
// statistics or progress line of `report` ("time=00:00:19.98",
// "out_time=00:00:19.980000"), in seconds; none without one.
std::optional<double> reported_output_seconds(std::string_view report);
// The frame count of the last statistics line of `report` ("frame=  29"):
// how many pictures FFmpeg says it wrote; none without one.
std::optional<std::uint64_t> reported_frame_count(std::string_view report);

// Whether the file is a whole JPEG (starts with SOI, ends with EOI).
bool is_complete_jpeg(const std::filesystem::path& path);

// What a written file must hold. `streams`: what the road asks of each
// stream (the judge's own form; `seconds` is then unused).
// Otherwise, by the older whole-file form: `seconds` unset, the container
// must open and have a length, any length; `seconds` set, the result's
// streams span that long (from the first packet of any to the last's end);
// `picture`: it must have a picture stream (a playback copy, which the
// player shows).
struct ExpectedMedia {
  std::optional<double> seconds;
  double tolerance_secs = 0;
  bool picture = false;
  std::optional<ExpectedStreams> streams;

  // Stream by stream, as the judge holds it.
  static ExpectedMedia per_stream(ExpectedStreams streams) {
    ExpectedMedia e;
    e.streams = std::move(streams);
    return e;
  }

  // `seconds` long, within `fixed` seconds plus `share` of it (0.02 is 2 %).
  static ExpectedMedia lasting(double seconds, double fixed, double share);
  // Between `shortest` and `longest` seconds (with `share` of the longest
  // more either way): for a road whose output is a little longer than its
  // source, by an amount that depends on where the source ends.
  static ExpectedMedia between(double shortest, double longest, double share);
  // Any length (nothing asked, or the length is not known beforehand).
  static ExpectedMedia any() { return {}; }
  // `seconds` when known and positive, otherwise any length.
  static ExpectedMedia lasting_if_known(std::optional<double> seconds, double fixed, double share);
  // The same picture rule with another length.
  ExpectedMedia with_picture() const {
    ExpectedMedia e = *this;
    e.picture = true;
    return e;
  }
};

// What the check read of a written file, for a caller that needs it (no
// second read).
struct WrittenMedia {
  double seconds = 0;    // the container's length, else its streams' span
  bool picture = false;  // a picture stream (an MP3's cover counts)
  bool sound = false;
  MediaStreams streams;
};

// Whether `file` reads back as `expected`: a regular file that is not
// empty, read into its streams once (`read_media_streams`: an MP4 from its
// boxes, its every chunk and fragment on disk; anything else by one FFprobe
// run over its packets) and judged (`judge_streams`, whose texts it gives).
// By the whole-file form, the span within the tolerance, and the packets no
// shorter than the container's own length (a header written whole over a
// cut body gives the length asked: the packets tell). Errors (before any
// road's own prefix): "the written file does not read back: <why>",
// "the written file is cut: <why>", "the written file has no duration",
// "the written file lasts 0.70 s, not the 20.00 s asked", "the written file
// has no picture", the judge's texts, and `kNoMediaOutput` for a missing or
// empty file.
inline constexpr std::string_view kNoMediaOutput = "output file missing or empty";
runtime::Result<WrittenMedia> read_written_media(const ToolContext& ctx, const std::filesystem::path& file,
                                                 const ExpectedMedia& expected);
// The same, for a caller that needs nothing of what was read.
runtime::Result<void> check_written_media(const ToolContext& ctx, const std::filesystem::path& file,
                                          const ExpectedMedia& expected);

}  // namespace app_core::ffmpeg
