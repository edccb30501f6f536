// Running FFmpeg: the job runner with progress events and watchdogs, the
// captured runs with a caller's time-out, and the process clean-up helper.
//
// Every run owns its child: output is drained on reader threads from the
// start, and on every way out that is not the child's own exit (time-out,
// stall, cancel) the child's whole process tree is killed. These functions
// block their thread for the length of the run: call them on the blocking
// pool (`runtime::spawn_blocking`).
#pragma once

#include "app_core/command_utils.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/output_check.h"
#include "platform/process.h"
#include "runtime/cancel.h"
#include "runtime/result.h"

namespace platform {
class Process;
}

namespace app_core::ffmpeg {


// The output time of a progress line: the first word after the first
// "time=" (up to a second "time="); none when there is no word.
std::optional<std::string> parse_progress_time(std::string_view line);
// "01:02:03.50" (or "-00:00:00.10") in seconds; none for "N/A" and the like.
std::optional<double> parse_clock_seconds(std::string_view text);
// The "Duration: HH:MM:SS.ss," of the stream header in seconds; nothing when
// no line has three pieces, or the first such line's pieces are not all
// numbers.
std::optional<double> parse_ffmpeg_duration(std::string_view diagnostics);

// Extras a caller may give a job; all optional.
struct RunOptions {
  // Cancelling kills the child and stops the job: no further attempt.
  runtime::CancelToken cancel;
  // With the output's expected duration, `on_percent` receives 0..100,
  // never decreasing, and 100 once the job succeeded.
  std::optional<double> duration_secs;
  std::function<void(double percent)> on_percent;
};

// The events of a job: "transcode-status" (the stage) and
// "transcode-progress" (FFmpeg's output time), JSON strings.
inline constexpr const char* kTranscodeStatusEvent = "transcode-status";
inline constexpr const char* kTranscodeProgressEvent = "transcode-progress";

// One FFmpeg job with progress. Normalises `args`, runs FFmpeg as a hidden
// child, then with the retry list if it differs, then twice through the tool
// program (normalised list, retry list). Success, or one error text:
// "FFmpeg执行失败: <error of the third attempt>" (or the tool-program
// creation errors); a failed write of the output ends the job at the
// attempt that met it, with its own text (`write_failure_text`).
runtime::Result<void> run_ffmpeg_command(const ToolContext& ctx, std::vector<std::string> args,
                                         std::string stage, const RunOptions& options = {});

// The hidden child: the located FFmpeg, at most 1200 s until the first
// progress line, then no total limit but 30 s without output at most (a long
// job that keeps reporting is never cut halfway). Errors: "FFmpeg sidecar binary not found",
// "Failed to spawn hidden FFmpeg: ...", "FFmpeg error (code Some(1)): <stderr>",
// "FFmpeg执行超时，总时间超过1200秒", "FFmpeg 进度更新卡住，已超过30秒没有响应",
// "FFmpeg job cancelled", and for a run whose report names a failed write of
// its output, whatever its exit code, `write_failure_text` ("FFmpeg could
// not write its output: No space left on device (...)").
runtime::Result<void> run_hidden_ffmpeg(const ToolContext& ctx, std::vector<std::string> args,
                                        std::string stage, const RunOptions& options = {});

// The tool-program run with progress, the second attempt of the fallback order.
runtime::Result<void> run_ffmpeg_sidecar_with_progress(const ToolContext& ctx,
                                                       const std::filesystem::path& program,
                                                       std::vector<std::string> args,
                                                       std::string stage,
                                                       const RunOptions& options = {});

// The captured output of a tool run.
struct SidecarOutput {
  bool success = false;  // exited with code 0, and (FFmpeg) wrote its output
  std::string stdout;    // lossy UTF-8, line ends as written
  std::string stderr;
  platform::ExitStatus status;
  // FFmpeg's report of a failed write of its output, whatever its exit code.
  std::optional<WriteFailure> write_failure;
  // What a failure text carries of the run: standard error as it is, after
  // "ended by signal SIGXFSZ (File too large)" and a line break when a
  // signal ended the tool (which then never said why), or after the failed
  // write ("FFmpeg could not write its output: No space left on device (...)")
  // and a line break.
  std::string failure_words() const {
    std::string words = platform::with_child_end(status, stderr);
    // A signal that ended the run has been named already.
    return write_failure && !status.signalled() ? write_failure_text(*write_failure) + "\n" + words : words;
  }
};

// Runs tool `name` ("ffmpeg", "ffprobe") with `args` unchanged, killing it
// after `timeout_secs`. A tool that ran and failed is `success` false, not an
// error. Errors: "Failed to create <name> sidecar: ...", "Failed to spawn
// <name>: ...", "<name> timed out after <n>s", "<name> cancelled".
runtime::Result<SidecarOutput> run_sidecar_with_timeout(const ToolContext& ctx,
                                                        std::string_view name,
                                                        std::vector<std::string> args,
                                                        std::uint64_t timeout_secs,
                                                        runtime::CancelToken cancel = {});

// FFmpeg with the normalised list; after an error (not after a failed run)
// once more with the retry list and the full limit.
runtime::Result<SidecarOutput> run_ffmpeg_sidecar(const ToolContext& ctx,
                                                  std::vector<std::string> args,
                                                  std::uint64_t timeout_secs,
                                                  runtime::CancelToken cancel = {});

}  // namespace app_core::ffmpeg
