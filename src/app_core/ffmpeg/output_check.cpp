#include "app_core/ffmpeg/output_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg/text.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::ffmpeg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg";
constexpr std::string_view kWriteFailurePrefix = "FFmpeg could not write its output: ";

// What FFmpeg writes when its output cannot be written: the trailer and the
// close in 5.1 (which then still exits 0), a packet in 5.1 and in later
// versions ("Error submitting a packet to the muxer", "Error muxing a
// packet"), and the header.
constexpr std::string_view kWriteFailureMarks[] = {
    "Error writing trailer", "Error closing file ", "av_interleaved_write_frame(): ",
    "Error submitting a packet to the muxer", "Error muxing a packet", "Could not write header for output file ",
};

// Such a line counts when the system refused the write: a muxer's own
// complaint ("Invalid argument" for timestamps out of order, a header with
// codec parameters it cannot take) is a failure of the job, which another
// encoder may mend, not of the disk.
bool refused_by_the_system(std::string_view cause) {
  for (int err : {ENOSPC, EFBIG, EDQUOT, EIO, EROFS})
    if (cause == std::strerror(err)) return true;
  return false;
}

// Calls `take` with each line of `text`; lines end at "\n" or "\r".
template <class Take>
void each_line(std::string_view text, Take&& take) {
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    take(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string seconds_text(double secs) { return fmt::format("{:.2f} s", secs); }

}  // namespace

std::optional<WriteFailure> find_write_failure(std::string_view report) {
  std::optional<WriteFailure> found;
  each_line(report, [&](std::string_view line) {
    if (found) return;
    // FFmpeg's own line, or a component's after its "[mp4 @ 0x...] " (a
    // file name that holds such words is never at the start of a line).
    std::string_view said = text::utf8::trim(line);
    if (said.starts_with('[')) {
      const auto close = said.find("] ");
      if (close == std::string_view::npos || said.substr(0, close).find(" @ ") == std::string_view::npos) return;
      said = text::utf8::trim(said.substr(close + 2));
    }
    for (auto mark : kWriteFailureMarks) {
      if (!said.starts_with(mark)) continue;
      const auto colon = said.rfind(": ");
      std::string_view cause = colon == std::string_view::npos ? said : text::utf8::trim(said.substr(colon + 2));
      if (!refused_by_the_system(cause)) continue;
      found = WriteFailure{std::string(said), std::string(cause)};
      return;
    }
  });
  return found;
}

std::optional<WriteFailure> find_write_failure(const platform::ExitStatus& status, std::string_view report) {
  if (status.signalled() && status.signal == SIGXFSZ)
    return WriteFailure{"ended by signal SIGXFSZ", std::string(std::strerror(EFBIG))};
  return find_write_failure(report);
}

std::string write_failure_text(const WriteFailure& failure) {
  std::string text = std::string(kWriteFailurePrefix) + failure.cause;
  if (failure.line != failure.cause) text += " (" + redact_urls(failure.line) + ")";
  return text;
}

bool is_write_failure_text(std::string_view error) {
  return error.find(kWriteFailurePrefix) != std::string_view::npos;
}

std::optional<double> reported_output_seconds(std::string_view report) {
  std::optional<double> last;
  each_line(report, [&](std::string_view line) {
    // "-progress" lines: "out_time=00:00:01.000000"; statistics: "... time=00:00:01.00 ...".
    std::string_view from = line;
    if (auto at = line.find("out_time="); at != std::string_view::npos) from = line.substr(at + 4);
    auto token = parse_progress_time(from);
    if (!token) return;
    if (auto secs = parse_clock_seconds(*token); secs && std::isfinite(*secs) && *secs >= 0) last = *secs;
  });
  return last;
}

ExpectedMedia ExpectedMedia::lasting(double seconds, double fixed, double share) {
  ExpectedMedia e;
  e.seconds = seconds;
  e.tolerance_secs = fixed + share * std::fabs(seconds);
  return e;
}

ExpectedMedia ExpectedMedia::lasting_if_known(std::optional<double> seconds, double fixed, double share) {
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return any();
  return lasting(*seconds, fixed, share);
}

namespace {

// Where the packets of `file` end, read from shortly before `ends_by` (its
// header's end): the latest end of a packet, in the file's own time; none
// when FFprobe reads no packet there.
std::optional<double> last_packet_end(const ToolContext& ctx, const fs::path& file, double ends_by) {
  constexpr double kLookBack = 15;
  auto probed = run_ffprobe_sync(ctx, {"-v", "error", "-read_intervals", fmt::format("{:.3f}%", std::max(0.0, ends_by - kLookBack)),
                                       "-show_entries", "packet=pts_time,dts_time,duration_time", "-of", "csv=p=0",
                                       local_input_arg(file.string())});
  if (!probed) return std::nullopt;
  std::optional<double> last;
  each_line(*probed, [&](std::string_view line) {
    // "pts_time,dts_time,duration_time", each a number or "N/A".
    std::optional<double> fields[3];
    for (auto& field : fields) {
      const auto comma = line.find(',');
      field = parse_float(text::utf8::trim(line.substr(0, comma)));
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    }
    const auto at = fields[0] ? fields[0] : fields[1];
    if (!at || !std::isfinite(*at)) return;
    const double end = *at + (fields[2] && std::isfinite(*fields[2]) ? *fields[2] : 0.0);
    if (!last || end > *last) last = end;
  });
  return last;
}

}  // namespace

runtime::Result<void> check_written_media(const ToolContext& ctx, const fs::path& file, const ExpectedMedia& expected) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return runtime::Err(std::string(kNoMediaOutput));
  auto probed = run_ffprobe_sync(ctx, {"-v", "error", "-show_entries", "format=start_time,duration", "-of",
                                       "default=noprint_wrappers=1", local_input_arg(file.string())});
  if (!probed) {
    std::string why = probed.error();
    for (std::string_view frame : {"Failed to execute FFprobe: ", "FFprobe error: "})
      if (why.starts_with(frame)) why.erase(0, frame.size());
    logging::warn(kTarget, "written file {} does not read back: {}", file.string(), why);
    return runtime::Err("the written file does not read back: " + why);
  }
  // FFprobe may write more lines (a warning it could not silence): the
  // values are the lines that name them.
  std::optional<double> secs, start;
  each_line(*probed, [&](std::string_view line) {
    line = text::utf8::trim(line);
    for (auto [key, value] : {std::pair{std::string_view("duration="), &secs}, std::pair{std::string_view("start_time="), &start}})
      if (line.starts_with(key)) *value = parse_float(line.substr(key.size()));
  });
  if (!secs || !std::isfinite(*secs) || *secs <= 0) return runtime::Err(std::string("the written file has no duration"));
  if (expected.seconds && std::fabs(*secs - *expected.seconds) > expected.tolerance_secs) {
    logging::warn(kTarget, "written file {} lasts {} s, {} s asked (tolerance {} s)", file.string(), *secs,
                  *expected.seconds, expected.tolerance_secs);
    return runtime::Err("the written file lasts " + seconds_text(*secs) + ", not the " +
                        seconds_text(*expected.seconds) + " asked");
  }
  // A header written whole over a cut body (an MP3's frame count is put in
  // its first frame at the end, in place, when the last bytes before it
  // could not be written) gives the length asked: the packets tell.
  const double begins = start && std::isfinite(*start) ? *start : 0.0;
  if (auto end = last_packet_end(ctx, file, begins + *secs)) {
    const double reached = *end - begins;
    // Against the length asked too: a header estimated from a cut body
    // can be near the length asked while the packets stop short of it.
    if (expected.seconds && reached < *expected.seconds - expected.tolerance_secs)
      return runtime::Err("the written file ends at " + seconds_text(reached) + ", not the " +
                          seconds_text(*expected.seconds) + " asked");
    if (reached < *secs - (0.5 + 0.02 * *secs)) {
      logging::warn(kTarget, "written file {} ends at {} s, its header gives {} s", file.string(), reached, *secs);
      return runtime::Err("the written file ends at " + seconds_text(reached) + ", before the " + seconds_text(*secs) +
                          " its header gives");
    }
  }
  return {};
}

}  // namespace app_core::ffmpeg
