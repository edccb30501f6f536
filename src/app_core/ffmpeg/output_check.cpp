#include "app_core/ffmpeg/output_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/mp4_file.h"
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

std::optional<std::uint64_t> reported_frame_count(std::string_view report) {
  std::optional<std::uint64_t> last;
  for (std::size_t at = report.find("frame="); at != std::string_view::npos; at = report.find("frame=", at + 6)) {
    if (at > 0 && report[at - 1] != '\n' && report[at - 1] != '\r' && report[at - 1] != ' ') continue;
    std::size_t i = at + 6;
    while (i < report.size() && report[i] == ' ') ++i;
    std::uint64_t n = 0;
    const std::size_t digits = i;
    while (i < report.size() && report[i] >= '0' && report[i] <= '9' && i - digits < 18) n = n * 10 + (report[i++] - '0');
    if (i > digits) last = n;
  }
  return last;
}

bool is_complete_jpeg(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  unsigned char head[2] = {}, tail[2] = {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 4 && ::pread(fd, head, 2, 0) == 2 &&
            ::pread(fd, tail, 2, st.st_size - 2) == 2 && head[0] == 0xFF && head[1] == 0xD8 && tail[0] == 0xFF &&
            tail[1] == 0xD9;
  ::close(fd);
  return ok;
}

ExpectedMedia ExpectedMedia::lasting(double seconds, double fixed, double share) {
  ExpectedMedia e;
  e.seconds = seconds;
  e.tolerance_secs = fixed + share * std::fabs(seconds);
  return e;
}

ExpectedMedia ExpectedMedia::between(double shortest, double longest, double share) {
  ExpectedMedia e;
  e.seconds = (shortest + longest) / 2;
  e.tolerance_secs = (longest - shortest) / 2 + share * std::fabs(longest);
  return e;
}

ExpectedMedia ExpectedMedia::lasting_if_known(std::optional<double> seconds, double fixed, double share) {
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return any();
  return lasting(*seconds, fixed, share);
}

namespace {

// FFprobe's "key=value|key=value" fields of one line of its compact form;
// the value of `key`, or none.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  while (!line.empty()) {
    const auto bar = line.find('|');
    std::string_view item = line.substr(0, bar);
    if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=') return item.substr(key.size() + 1);
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return std::nullopt;
}

// Which packets FFprobe reads to find where they really end.
enum class Packets {
  // From the last seek point (a seek far past the end lands on the last
  // one the file's index knows): a few seconds' worth.
  Last,
  // All of them: for an MP4 whose boxes show it cut, where the index says
  // where every packet lies and a seek may land past the cut.
  All,
};

// One FFprobe run: the file's start and duration, its streams, and its
// packets, so that where they really end is read in the same run.
runtime::Result<WrittenMedia> probe_written_file(const ToolContext& ctx, const fs::path& file, Packets packets,
                                                const ExpectedMedia& expected) {
  std::vector<std::string> args = {"-v", "error"};
  if (packets == Packets::Last) args.insert(args.end(), {"-read_intervals", "99999999%"});
  args.insert(args.end(), {"-show_entries", "format=start_time,duration:stream=index,codec_type,duration:packet=stream_index,pts_time,dts_time,duration_time",
                           "-of", "compact", local_input_arg(file.string())});
  auto probed = run_ffprobe_sync(ctx, std::move(args));
  if (!probed) {
    std::string why = probed.error();
    for (std::string_view frame : {"Failed to execute FFprobe: ", "FFprobe error: "})
      if (why.starts_with(frame)) why.erase(0, frame.size());
    logging::warn(kTarget, "written file {} does not read back: {}", file.string(), why);
    return runtime::Err("the written file does not read back: " + why);
  }
  // FFprobe may write more lines (a warning it could not silence): the
  // values are those of the lines that name them.
  std::optional<double> secs, start;
  struct Stream {
    std::optional<double> secs;      // its own length, from the header
    std::optional<double> last_end;  // where the packets read end
  };
  std::map<std::string, Stream> streams;
  WrittenMedia media;
  each_line(*probed, [&](std::string_view line) {
    line = text::utf8::trim(line);
    auto number = [&](std::string_view key) -> std::optional<double> {
      auto value = field(line, key);
      if (!value) return std::nullopt;
      auto parsed = parse_float(*value);
      return parsed && std::isfinite(*parsed) ? parsed : std::nullopt;
    };
    if (line.starts_with("format|")) {
      secs = number("duration");
      start = number("start_time");
    } else if (line.starts_with("stream|")) {
      const auto type = field(line, "codec_type");
      if (type == "video") media.picture = true;
      if (type == "audio") media.sound = true;
      streams[std::string(field(line, "index").value_or(""))].secs = number("duration");
    } else if (line.starts_with("packet|")) {
      const auto at = number("pts_time") ? number("pts_time") : number("dts_time");
      if (!at) return;
      const double end = *at + number("duration_time").value_or(0.0);
      auto& last = streams[std::string(field(line, "stream_index").value_or(""))].last_end;
      if (!last || end > *last) last = end;
    }
  });
  if (!secs || *secs <= 0) return runtime::Err(std::string("the written file has no duration"));
  media.seconds = *secs;
  // A header written whole over a cut body (an MP3's frame count is put in
  // its first frame at the end, in place, when the last bytes before it
  // could not be written; an MP4 whose index comes first) gives the length
  // asked: the packets tell, each stream's against its own length (a
  // picture may rightly last longer than the sound).
  std::optional<double> furthest;
  for (const auto& [index, stream] : streams) {
    if (!stream.last_end) continue;
    const double length = stream.secs && *stream.secs > 0 ? *stream.secs : *secs;
    const double reached = *stream.last_end - start.value_or(0.0);
    furthest = std::max(furthest.value_or(reached), reached);
    if (reached < length - (0.5 + 0.02 * length)) {
      logging::warn(kTarget, "written file {} ends at {} s, its header gives {} s", file.string(), reached, length);
      return runtime::Err("the written file ends at " + seconds_text(reached) + ", before the " + seconds_text(length) +
                          " its header gives");
    }
  }
  // Against the length asked too: a header estimated from a cut body can be
  // near the length asked while the packets stop short of it.
  if (furthest && expected.seconds && *furthest < *expected.seconds - expected.tolerance_secs)
    return runtime::Err("the written file ends at " + seconds_text(*furthest) + ", not the " +
                        seconds_text(*expected.seconds) + " asked");
  return media;
}

// An MP4 read from its boxes, when they show it whole (its index, its data
// box to its end) and give its length; none otherwise, for FFprobe to read
// it instead (an index too large to read here; a file that fails, whose
// cause FFprobe's words and the packets give).
std::optional<WrittenMedia> read_whole_mp4(const Mp4File& found) {
  if (!found.plays || (!found.picture_end && !found.sound_end)) return std::nullopt;
  WrittenMedia media;
  media.picture = found.picture_end.has_value();
  media.sound = found.sound_end.has_value();
  // The header's length, as FFprobe gives it; the longest track's in a
  // fragmented file.
  media.seconds = found.movie_length.value_or(std::max(found.picture_end.value_or(0.0), found.sound_end.value_or(0.0)));
  if (media.seconds <= 0) return std::nullopt;
  return media;
}

}  // namespace

runtime::Result<WrittenMedia> read_written_media(const ToolContext& ctx, const fs::path& file,
                                                 const ExpectedMedia& expected) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return runtime::Err(std::string(kNoMediaOutput));
  runtime::Result<WrittenMedia> read = WrittenMedia{};
  const bool mp4 = looks_like_mp4(file);
  if (auto whole = mp4 ? read_whole_mp4(read_mp4_file(file)) : std::nullopt) {
    read = *whole;
  } else {
    read = probe_written_file(ctx, file, mp4 ? Packets::All : Packets::Last, expected);
  }
  if (!read) return read;
  const WrittenMedia& media = *read;
  if (expected.seconds && std::fabs(media.seconds - *expected.seconds) > expected.tolerance_secs) {
    logging::warn(kTarget, "written file {} lasts {} s, {} s asked (tolerance {} s)", file.string(), media.seconds,
                  *expected.seconds, expected.tolerance_secs);
    return runtime::Err("the written file lasts " + seconds_text(media.seconds) + ", not the " +
                        seconds_text(*expected.seconds) + " asked");
  }
  if (expected.picture && !media.picture) return runtime::Err(std::string("the written file has no picture"));
  return media;
}

runtime::Result<void> check_written_media(const ToolContext& ctx, const fs::path& file, const ExpectedMedia& expected) {
  auto read = read_written_media(ctx, file, expected);
  if (!read) return runtime::Err(read.error());
  return {};
}

}  // namespace app_core::ffmpeg
