/*
 * Runs FFmpeg to copy an HLS stream into a file, and gives that file its final name only after
 * FFmpeg succeeds. The data goes to a ".partial" sibling, which is locked before the child starts,
 * so two downloads do not write it together. A polling loop then watches for exit, silence, total
 * time and cancellation, using a timestamp that the stderr callback refreshes. Once the lock is
 * held, the failure paths remove the partial file before they return.
 */
#include "app_core/net/hls_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app_core/feature_rules.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/utf8.h"
#include "platform/process.h"
#include "runtime/log.h"

namespace app_core::net {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "app_core::network";
using Clock = std::chrono::steady_clock;

// "dir/video.mp4" -> "dir/video.partial.mp4": the extension stays last so
// FFmpeg picks the same container.
fs::path partial_output(const fs::path& output) {
  fs::path p = output;
  std::string ext = output.extension().string();
  p.replace_filename(output.stem().string() + ".partial" + ext);
  return p;
}

}  // namespace

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t a = text.find("://", i);
    if (a == std::string_view::npos) break;
    std::size_t q = a;
    while (q < text.size() && text[q] != '?' && !std::isspace(static_cast<unsigned char>(text[q])) && text[q] != '\'' &&
           text[q] != '"')
      ++q;
    if (q < text.size() && text[q] == '?') {
      out.append(text.substr(i, q - i));
      out += "?…";
      std::size_t e = q;
      while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e])) && text[e] != '\'' && text[e] != '"') ++e;
      i = e;
    } else {
      out.append(text.substr(i, q - i));
      i = q;
    }
  }
  out.append(text.substr(i));
  return out;
}

runtime::Result<void> download_hls_with_ffmpeg(const ffmpeg::ToolContext& ctx, const std::string& input,
                                               const std::string& output, const HlsDownloadOptions& options) {
  logging::info(kTarget, "Downloading HLS video from: {}", rules::redact_for_log(input));
  // Neither text may read as an option of FFmpeg.
  if (input.empty() || input.front() == '-') return runtime::Err("Invalid HLS input: " + input);
  if (output.empty() || output.front() == '-') return runtime::Err("Invalid output path: " + output);
  fs::path out(output);
  if (out.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) return runtime::Err("Failed to create output directory: " + ec.message());
  }
  fs::path partial = partial_output(out);
  // No O_TRUNC here: the lock is not held yet, and truncating would wipe the data of a download
  // already running. O_NOFOLLOW makes the open fail when the name is a symbolic link.
  int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return runtime::Err("Failed to create output file: " + std::string(std::strerror(errno)));
  // Closing the descriptor releases the lock, so the lock lasts until this function returns, past
  // the final rename or removal.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return runtime::Err("another download to " + output + " is running");
  auto drop_partial = [&] {
    std::error_code ec;
    fs::remove(partial, ec);
  };

  fs::path ffmpeg = ffmpeg::resolve_ffmpeg_path(ctx);
  logging::info(kTarget, "Using FFmpeg to download and convert HLS stream");
  // Only our own local playlist may be read from a file; everything a remote
  // playlist names is fetched over the network.
  const char* protocols = options.local_playlist ? "file,http,https,tcp,tls,crypto" : "http,https,tcp,tls,crypto";
  // `-y` is required because the open above has already created the partial file. `-c copy` keeps
  // the streams as they are, and `aac_adtstoasc` rewrites AAC framing into the form MP4 needs.
  std::vector<std::string> argv = {ffmpeg.string(), "-nostdin", "-hide_banner", "-protocol_whitelist", protocols,
                                   "-i", input, "-c", "copy", "-bsf:a", "aac_adtstoasc", "-y", partial.string()};
  // Starts at the present time, so a child that never prints anything is still measured for
  // silence.
  std::atomic<Clock::rep> last_output{Clock::now().time_since_epoch().count()};
  platform::SpawnOptions spawn;
  spawn.search_path = !ffmpeg.has_parent_path();
  // FFmpeg redraws its progress line with carriage returns; if they did not end a line, a healthy
  // download would look silent and hit the stall limit.
  spawn.carriage_return_ends_line = true;
  spawn.on_stderr_line = [&](std::string_view) { last_output = Clock::now().time_since_epoch().count(); };
  spawn.cancel = options.cancel;
  auto child = platform::Process::spawn(argv, std::move(spawn));
  if (!child) {
    drop_partial();
    std::string why = child.error();
    // Drops the text up to the first ": ", so "a: b" is reported as "b".
    auto colon = why.find(": ");
    return runtime::Err("Failed to execute ffmpeg: " + (colon == std::string::npos ? why : why.substr(colon + 2)));
  }
  const auto started = Clock::now();
  std::optional<platform::ExitStatus> status;
  std::string timed_out;
  while (!status) {
    // The 200 ms slice bounds how long a cancellation or a passed limit goes unnoticed.
    status = child->wait_for(std::chrono::milliseconds(200));
    if (status) break;
    auto now = Clock::now();
    auto quiet = now - Clock::time_point(Clock::duration(last_output.load()));
    if (quiet > options.stall_timeout)
      timed_out = "FFmpeg timed out: no output for " + std::to_string(options.stall_timeout.count() / 1000) + " s";
    else if (now - started > options.total_timeout)
      timed_out = "FFmpeg timed out after " + std::to_string(options.total_timeout.count() / 1000) + " s";
    if (!timed_out.empty() || options.cancel.cancelled()) {
      child->kill_tree();
      // The child is reaped before its file is removed, so it is no longer writing there. When a
      // limit and a cancellation coincide, the limit is what gets reported.
      child->wait();
      drop_partial();
      if (!timed_out.empty()) {
        logging::error(kTarget, "{}", timed_out);
        return runtime::Err(timed_out);
      }
      return runtime::Err("FFmpeg download cancelled");
    }
  }
  if (!status->success()) {
    drop_partial();
    std::string err = utf8::lossy(child->stderr_text());
    std::string out_text = utf8::lossy(child->stdout_text());
    logging::error(kTarget, "FFmpeg stderr: {}", redact_urls_in_text(err));
    logging::error(kTarget, "FFmpeg stdout: {}", redact_urls_in_text(out_text));
    return runtime::Err("FFmpeg failed to download HLS video: " + err);
  }
  std::error_code ec;
  // Both names are in one folder, so the rename replaces an existing output in a single step.
  fs::rename(partial, out, ec);
  if (ec) {
    drop_partial();
    return runtime::Err("Failed to move the download to " + output + ": " + ec.message());
  }
  logging::info(kTarget, "HLS video download completed successfully");
  return {};
}

}  // namespace app_core::net
