/*
 * Runs FFprobe and turns each outcome into output text or an error text. The two general runs find
 * the program first and then share one watched run, differing in time limit and error wording. The
 * diagnostics runner instead tries up to three sources in turn and returns the first success, so
 * its argument list has to stay intact until the last attempt. URLs are redacted in the logged
 * arguments and output, while returned texts keep them.
 */
#include "app_core/ffmpeg/ffprobe.h"

#include <filesystem>
#include <mutex>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg/watched_run.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "runtime/cancel.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::ffmpeg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg";

// Chooses the time limit, the label and the log word of a run; both modes block the calling
// thread.
enum class ProbeMode { Sync, Async };

// Kept apart from the run so that a failed lookup has its own error text, which `run_ffprobe_sync`
// passes on without its "Failed to execute FFprobe" frame.
runtime::Result<fs::path> ffprobe_program(const ToolContext& ctx) {
  auto program = create_tool_command(ctx, "ffprobe");
  if (!program) return runtime::Err("Failed to create FFprobe sidecar: " + program.error());
  return program;
}

// One run of `program` after the creation step, under the mode's time limit.
runtime::Result<std::string> ffprobe_run(const ToolContext& ctx, const fs::path& program,
                                         std::vector<std::string> args, runtime::CancelToken cancel,
                                         ProbeMode mode) {
  detail::WatchSpec spec;
  spec.argv.push_back(program.string());
  // Only the arguments are normalised; the program path goes in first and untouched.
  for (auto& a : normalize_ffmpeg_args(std::move(args))) spec.argv.push_back(std::move(a));
  spec.total_limit = mode == ProbeMode::Async ? ctx.settings.ffprobe_async_deadline : ctx.settings.ffprobe_limit;
  spec.slice = std::chrono::seconds(5);
  spec.capture = true;
  spec.cancel = std::move(cancel);
  spec.total_label = mode == ProbeMode::Async ? "ffprobe async timeout" : "ffprobe sync timeout";
  spec.cancel_label = "ffprobe cancelled";

  auto outcome = detail::watched_run(std::move(spec));
  if (!outcome) return runtime::Err("Failed to spawn FFprobe: " + outcome.error());
  // Time-out and cancellation must be answered before the exit status is looked at, since a run
  // ended that way has no result of its own to report.
  switch (outcome->end) {
    case detail::WatchEnd::TotalTimeout:
      logging::warn(kTarget, "FFprobe {} command timed out, killing process",
                    mode == ProbeMode::Async ? "async" : "sync");
      return runtime::Err("FFprobe 超时");
    case detail::WatchEnd::Cancelled: return runtime::Err("FFprobe cancelled");
    // No stall limit is set in this spec; such an end would be judged by its exit status, like a
    // normal exit.
    case detail::WatchEnd::Stalled:
    case detail::WatchEnd::Exited: break;
  }
  // The exit status alone decides. Empty output with a successful exit is a valid empty answer,
  // and anything on stderr is then dropped.
  if (outcome->status.success())
    return std::string(text::utf8::trim(text::utf8::lossy(outcome->stdout_bytes)));
  return runtime::Err("FFprobe error: " + std::string(text::utf8::trim(text::utf8::lossy(outcome->stderr_bytes))));
}

// Read in order: `error` matters only when `started` is false, and `code` says something about the
// probe only when `timed_out` is false.
struct PlainRun {
  bool started = false;
  bool timed_out = false;
  int code = -1;
  std::string out, err, error;
};

// A hidden child with captured output and a limit; the tree is killed at the limit.
PlainRun plain_run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  PlainRun r;
  platform::SpawnOptions opts;
  auto run = platform::run_captured(argv, opts, limit);
  if (!run) {
    r.error = run.error();
    return r;
  }
  r.started = true;
  r.timed_out = run->timed_out;
  // A signalled child gets -1 whatever its status holds, so a test for code 0 cannot take it for a
  // success.
  r.code = run->status.signalled() ? -1 : run->status.code;
  r.out = text::utf8::lossy(run->stdout_text);
  // A child ended by a signal could not say why: its words start with it.
  r.err = platform::with_child_end(run->status, text::utf8::lossy(run->stderr_text));
  return r;
}

// Without a newline `nl` is npos and the whole text is the line. "ffprobe 5\r\nbuilt" gives
// "ffprobe 5"; "unknown" stands for empty text only.
std::string first_line_or_unknown(std::string_view text) {
  auto nl = text.find('\n');
  auto line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (text.empty()) return "unknown";
  return std::string(line);
}

// Puts newlines between lines and none at the end: "a" and "b" give "a\nb", and no lines give an
// empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The diagnostics' tool-program run: its output a line at a time, in the
// log and in its answer (the lines joined by "\n"), under the line limit of
// `diagnostics_line_limit` and, as a whole, the wait `diagnostics_wait`.
// Gives the answer; the error is the road's error text. `answered` tells
// whether the run gave an answer of its own (success or failure) before
// the wait ended.
runtime::Result<std::string> sidecar_probe(const ToolContext& ctx, std::vector<std::string> argv, bool& answered) {
  // Shared by both stream callbacks and the code after the run; `mutex` guards the two lists and
  // `late`.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> out, err;
    bool late = false;
  };
  auto lines = std::make_shared<Lines>();
  // The callbacks hold copies of this source while the run gets its token, so cancelling through a
  // copy has to reach that token.
  runtime::CancelSource give_up;
  const auto start = std::chrono::steady_clock::now();
  const auto line_limit = ctx.settings.diagnostics_line_limit;
  // Makes the callback for one stream; the member pointer picks the list that its lines go to.
  auto collect = [lines, give_up, start, line_limit](std::vector<std::string> Lines::*list, const char* what) {
    return [=](std::string_view raw, detail::Activity&) mutable {
      std::lock_guard lock(lines->mutex);
      // Once one line was late, later lines of either stream are dropped, so the time-out is
      // logged and the cancel sent only once.
      if (lines->late) return;
      // The clock is read only when a line arrives. With the defaults, a line at 12 s ends the run
      // here, while a silent child runs on to the 15 s wait.
      if (std::chrono::steady_clock::now() - start > line_limit) {
        lines->late = true;
        logging::error(kTarget, "FFprobe sidecar command timed out after {} seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(line_limit).count());
        give_up.cancel();
        return;
      }
      std::string line = text::utf8::lossy(raw);
      // Only the logged copy is redacted; the list keeps the line as it came, for the answer.
      logging::info(kTarget, "FFprobe {}: {}", what, redact_urls(line));
      ((*lines).*list).push_back(std::move(line));
    };
  };
  detail::WatchSpec spec;
  spec.argv = std::move(argv);
  spec.total_limit = ctx.settings.diagnostics_wait;
  spec.on_stdout = collect(&Lines::out, "stdout");
  spec.on_stderr = collect(&Lines::err, "stderr");
  spec.cancel = give_up.token();
  spec.total_label = "ffprobe sidecar timeout";
  spec.cancel_label = "ffprobe sidecar timeout";
  spec.on_started = [] {
    logging::info(kTarget, "Successfully spawned ffprobe sidecar command");
    logging::info(kTarget, "Starting ffprobe event processing task");
    logging::info(kTarget, "Waiting for ffprobe command result...");
  };
  // Set before the run so that a failed start and the overall time-out both leave it false.
  answered = false;
  auto outcome = detail::watched_run(std::move(spec));
  if (!outcome) {
    logging::error(kTarget, "Failed to execute FFprobe sidecar: {}", outcome.error());
    return runtime::Err(outcome.error());
  }
  if (outcome->end == detail::WatchEnd::TotalTimeout) {
    logging::error(kTarget, "Failed to get command result: timed out after {} seconds",
                   std::chrono::duration_cast<std::chrono::seconds>(ctx.settings.diagnostics_wait).count());
    return runtime::Err("FFprobe command timed out or failed to return");
  }
  answered = true;
  // A cancel by a late line ends up here, after `answered` was set, so it counts as an answer
  // although it is an error.
  if (outcome->end != detail::WatchEnd::Exited) return runtime::Err("FFprobe command timed out");
  std::lock_guard lock(lines->mutex);
  const auto& status = outcome->status;
  const std::string form = status_form(status);
  logging::info(kTarget, "FFprobe command terminated with status: {}", form);
  // A child ended by a signal has failed, although it has no exit code.
  if (!status.success()) {
    logging::warn(kTarget, "FFprobe sidecar terminated with non-zero code: {}", form);
    std::string joined = platform::with_child_end(status, join_lines(lines->err));
    logging::error(kTarget, "Sending error result: {}", redact_urls(joined));
    return runtime::Err("FFprobe error: " + joined);
  }
  logging::info(kTarget, "FFprobe sidecar completed successfully");
  // The lines are joined as collected, without the trimming that the other attempts apply to their
  // output.
  std::string joined = join_lines(lines->out);
  logging::info(kTarget, "Sending successful result: {}", redact_urls(joined));
  return joined;
}

}  // namespace

runtime::Result<std::string> run_ffprobe_sync(const ToolContext& ctx, std::vector<std::string> args,
                                              runtime::CancelToken cancel) {
  // The lookup comes first, so nothing is started when no program is found.
  auto program = ffprobe_program(ctx);
  if (!program) return runtime::Err(program.error());
  auto r = ffprobe_run(ctx, *program, std::move(args), std::move(cancel), ProbeMode::Sync);
  if (!r) return runtime::Err("Failed to execute FFprobe: " + r.error());
  return r;
}

runtime::Result<std::string> run_ffprobe_async(const ToolContext& ctx, std::vector<std::string> args,
                                               runtime::CancelToken cancel) {
  auto program = ffprobe_program(ctx);
  if (!program) return runtime::Err(program.error());
  return ffprobe_run(ctx, *program, std::move(args), std::move(cancel), ProbeMode::Async);
}

runtime::Result<std::string> run_ffprobe_command(const ToolContext& ctx, std::vector<std::string> args) {
  // For the log only; the attempts below work from the unredacted `args`.
  const std::string joined = join_args(redact_args(args));
  const auto wait = ctx.settings.diagnostics_wait;
  logging::info(kTarget, "Running FFprobe command with args: {}", joined);

  // Attempt 1: the tool program.
  if (ffprobe_sidecar_available(ctx)) {
    logging::info(kTarget, "Using FFprobe from sidecar");
    logging::info(kTarget, "Starting ffprobe sidecar with args: {}", joined);
    std::string road_error;
    auto program = create_tool_command(ctx, "ffprobe");
    if (!program) {
      road_error = "Failed to get FFprobe sidecar: " + program.error();
      logging::error(kTarget, "{}", road_error);
    } else {
      logging::info(kTarget, "Successfully got ffprobe sidecar command");
      std::vector<std::string> argv{program->string()};
      // `args` is copied, not moved, because the later attempts need it again.
      for (auto& a : adapt_ffmpeg_args(args)) argv.push_back(std::move(a));
      logging::info(kTarget, "Spawning ffprobe sidecar command");
      bool answered = false;
      auto result = sidecar_probe(ctx, std::move(argv), answered);
      if (answered) logging::info(kTarget, "Received ffprobe command result");
      if (result) {
        logging::info(kTarget, "Sidecar ffprobe completed successfully");
        return result;
      }
      // Goes to the log only; the final error text does not include it.
      road_error = result.error();
    }
    logging::warn(kTarget, "Sidecar ffprobe failed: {}. Falling back to local ffprobe...", redact_urls(road_error));
  }

  // Attempt 2: the FFprobe that the search designates.
  std::string last_error;
  logging::info(kTarget, "Using FFprobe from path");
  const fs::path program = resolve_ffprobe_path(ctx);
  logging::info(kTarget, "FFprobe path: {}", program.string());
  // With an error code `exists` does not throw. A missing file is only logged, and the attempt
  // goes on to fail with its own error.
  std::error_code ec;
  if (!fs::exists(program, ec))
    logging::error(kTarget, "FFprobe binary does not exist at path: {}", program.string());
  // The version probe feeds the log and decides nothing: the real run follows even if the probe
  // failed.
  const VersionProbe version = probe_version(ctx, program);
  if (!version.started)
    logging::warn(kTarget, "Failed to check ffprobe version: {}", version.error);
  else if (version.ok())
    logging::info(kTarget, "Found ffprobe version: {}", first_line_or_unknown(version.stdout_text));
  else
    logging::warn(kTarget, "Could not get ffprobe version: {}", version.stderr_text);
  logging::info(kTarget, "Starting local ffprobe with path: {} and args: {}", program.string(), joined);
  std::vector<std::string> argv{program.string()};
  for (auto& a : adapt_ffmpeg_args(args)) argv.push_back(std::move(a));
  // One less than the vector's size, because its first element is the program.
  logging::info(kTarget, "Executing FFprobe command with {} args", argv.size() - 1);
  auto run = plain_run(argv, wait);
  if (!run.started) {
    last_error = "Failed to spawn ffprobe: " + run.error;
  } else if (run.timed_out) {
    logging::error(kTarget, "FFprobe command execution timed out after {} seconds",
                   std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    last_error = "FFprobe command timed out";
  } else if (run.code != 0) {
    last_error = run.err;
    logging::error(kTarget, "FFprobe command failed: {}", redact_urls(last_error));
  } else {
    std::string out(text::utf8::trim(run.out));
    logging::info(kTarget, "FFprobe output: {}", redact_urls(out));
    logging::info(kTarget, "Local ffprobe completed successfully");
    return out;
  }

  // Attempt 3: "ffprobe" from PATH.
  logging::error(kTarget, "Local ffprobe failed: {}", redact_urls(last_error));
  logging::info(kTarget, "Trying system ffprobe as last resort");
  auto system = platform::find_program_on_path("ffprobe");
  // When PATH has no ffprobe, the default `VersionProbe` must read as not started; that is what
  // keeps the empty `system` from being dereferenced below.
  const VersionProbe sys_version = system ? probe_version(ctx, *system) : VersionProbe{};
  if (!sys_version.started) {
    logging::info(kTarget, "System ffprobe not available");
  } else {
    logging::info(kTarget, "System ffprobe available");
    std::vector<std::string> sys_argv{system->string()};
    // Here the caller's arguments are passed exactly as given, without `adapt_ffmpeg_args`.
    sys_argv.insert(sys_argv.end(), args.begin(), args.end());
    // Runs under the FFprobe limit, 120 s by default, and not under the shorter diagnostics wait
    // of the earlier attempts.
    auto sys = plain_run(sys_argv, ctx.settings.ffprobe_limit);
    if (!sys.started) {
      logging::error(kTarget, "Failed to execute system ffprobe: {}", sys.error);
    } else if (sys.code == 0 && !sys.timed_out) {
      std::string out(text::utf8::trim(sys.out));
      logging::info(kTarget, "System ffprobe output: {}", redact_urls(out));
      return out;
    } else {
      logging::error(kTarget, "System ffprobe failed: {}", sys.timed_out ? std::string("timed out") : redact_urls(sys.err));
    }
  }
  // `last_error` comes from the second attempt; what went wrong with the system FFprobe is found
  // in the log only.
  return runtime::Err("All ffprobe execution methods failed. Last error: " + last_error);
}

}  // namespace app_core::ffmpeg
