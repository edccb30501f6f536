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
#include <vector>

#include "app_core/ffmpeg/args.h"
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

// FFprobe's words on a result, without the runner's frame.
std::string probe_failure(std::string why) {
  for (std::string_view frame : {"Failed to execute FFprobe: ", "FFprobe error: "})
    if (why.starts_with(frame)) why.erase(0, frame.size());
  return "the written file does not read back: " + why;
}

}  // namespace

runtime::Result<WrittenMedia> read_written_media(const ToolContext& ctx, const fs::path& file,
                                                 const ExpectedMedia& expected) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return runtime::Err(std::string(kNoMediaOutput));
  const std::optional<double> from = expected.streams ? packets_needed_from(*expected.streams) : std::nullopt;
  auto read = read_media_streams(ctx, file, from);
  if (!read) {
    if (read.error().starts_with("the file is cut: ")) return runtime::Err("the written " + read.error().substr(4));
    if (read.error() == kNoMediaStreams) return runtime::Err(std::string("the written file has no duration"));
    return runtime::Err(probe_failure(read.error()));
  }
  WrittenMedia media;
  media.streams = *read;
  media.picture = read->picture.has_value() || read->cover;
  media.sound = read->sound.has_value();
  media.seconds = read->stated_length && *read->stated_length > 0 ? *read->stated_length : read->span();
  auto refuse = [&](std::string why) -> runtime::Result<WrittenMedia> {
    logging::warn(kTarget, "written file {} refused: {}", file.string(), why);
    return runtime::Err(std::move(why));
  };
  if (expected.streams) {
    if (auto judged = judge_streams(*read, *expected.streams); !judged) return refuse(judged.error());
    if (expected.picture && !read->picture) return refuse("the written file has no picture");
    return media;
  }
  if (!read->whole) return refuse("the written file is cut: " + read->cut);
  if (media.seconds <= 0) return refuse("the written file has no duration");
  // A header written whole over a cut body (an MP3's frame count is put in
  // its first frame at the end, in place, when the last bytes before it
  // could not be written) gives the length asked: the packets tell.
  if (read->stated_length && read->end() < *read->stated_length - (0.5 + 0.02 * *read->stated_length))
    return refuse("the written file ends at " + seconds_text(read->end()) + ", before the " +
                  seconds_text(*read->stated_length) + " its header gives");
  if (expected.seconds && std::fabs(read->span() - *expected.seconds) > expected.tolerance_secs) {
    logging::warn(kTarget, "written file {} lasts {} s, {} s asked (tolerance {} s)", file.string(), read->span(),
                  *expected.seconds, expected.tolerance_secs);
    return runtime::Err("the written file lasts " + seconds_text(read->span()) + ", not the " +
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
