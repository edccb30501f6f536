/*
 * Runs FFmpeg and other tools as watched child processes and reads progress, durations and
 * failures from their output. The progress runners build a watch spec whose callbacks log lines,
 * collect standard error and feed a percentage tracker, then turn the way the run ended into a
 * result. The job runner chains up to four such attempts, two hidden and two through the tool
 * program, stopping early on success, cancellation or a failed write. The captured runs use the
 * same watcher but send no progress and return both streams.
 */
#include "app_core/ffmpeg/run.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg/watched_run.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/lines.h"
#include "text/utf8.h"

namespace app_core::ffmpeg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg";
constexpr const char* kCancelled = "FFmpeg job cancelled";

// One line of FFmpeg's output in the log (trimmed, URL queries redacted);
// nothing is built when info is off.
void log_output_line(std::string_view prefix, std::string_view line) {
  if (!logging::enabled(logging::Level::Info, kTarget)) return;
  auto text = text::utf8::trim(line);
  if (text.find("://") != std::string_view::npos)
    logging::info(kTarget, "{}{}", prefix, redact_urls(text));
  else
    logging::info(kTarget, "{}{}", prefix, text);
}

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string total_timeout_text(const ToolContext& ctx) {
  return fmt::format("FFmpeg执行超时，总时间超过{}秒", whole_seconds(ctx.settings.total_limit));
}

std::string stall_text(const ToolContext& ctx) {
  return fmt::format("FFmpeg 进度更新卡住，已超过{}秒没有响应", whole_seconds(ctx.settings.stall_limit));
}

// A signal leaves no exit code, so the result is empty rather than a number that could pass for
// one.
std::optional<int> exit_code(const platform::ExitStatus& s) {
  return s.signalled() ? std::nullopt : std::optional<int>(s.code);
}

// Turns progress times into a percentage for `RunOptions::on_percent`:
// clamped to 0..100, never decreasing, across every attempt of one job.
class PercentTracker {
 public:
  explicit PercentTracker(const RunOptions& options) : options_(options) {}

  void time_token(std::string_view token) {
    // Without a callback or a positive duration there is nothing to scale against, and the token
    // is ignored. `finished` needs the callback alone, so 100 can still be sent for a job of
    // unknown length.
    if (!options_.on_percent || !options_.duration_secs || *options_.duration_secs <= 0) return;
    auto secs = parse_clock_seconds(token);
    if (!secs) return;
    // 30 s of a 120 s output gives 25. A negative time clamps to 0, and one past the expected
    // duration to 100, after which `finished` sends nothing more.
    double pct = std::clamp(*secs / *options_.duration_secs * 100.0, 0.0, 100.0);
    // The callback runs with the lock held, which keeps its calls in rising order when standard
    // output and standard error report from different threads. A slow callback therefore holds up
    // the reading of both.
    std::lock_guard lock(mutex_);
    if (pct <= last_) return;
    last_ = pct;
    options_.on_percent(pct);
  }

  void finished() {
    if (!options_.on_percent) return;
    std::lock_guard lock(mutex_);
    if (last_ >= 100.0) return;
    last_ = 100.0;
    options_.on_percent(100.0);
  }

 private:
  // Held by reference, so the caller's options must outlive the tracker.
  const RunOptions& options_;
  std::mutex mutex_;
  // Below the clamped range, so that a first report of 0 is still sent.
  double last_ = -1;
};

// The tool run under the watchdogs of the two progress runners; common to both,
// standard error included: every line is kept for the error text, and its
// "time=" marks progress (and feeds the percentage) but sends no event.
// One line of FFmpeg's standard error: kept for the error text, logged,
// and its progress time, when it carries one, counted.
void take_stderr_line(std::string& kept, PercentTracker& tracker, std::string_view line, detail::Activity& activity) {
  kept.append(line).push_back('\n');
  log_output_line("FFmpeg stderr: ", line);
  if (line.find("time=") == std::string_view::npos) return;
  // Set on the mere presence of "time=", so "time=N/A" counts as progress for the watchdogs though
  // it moves no percentage.
  activity.progress.store(true);
  if (auto token = parse_progress_time(line)) tracker.time_token(*token);
}

// Common ground of both progress runners: they add their own standard-output callback, and the
// tool-program one also replaces the standard-error callback. `tracker` is captured by reference
// and must live until the watched run returns.
detail::WatchSpec progress_spec(const ToolContext& ctx, const fs::path& program,
                                const std::vector<std::string>& args, const RunOptions& options,
                                std::chrono::milliseconds slice,
                                std::shared_ptr<std::string> stderr_text, PercentTracker& tracker) {
  detail::WatchSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.total_limit = ctx.settings.total_limit;
  spec.stall_limit = ctx.settings.stall_limit;
  // Works with `activity.progress`: once a line callback has set it, the total limit no longer
  // ends the run, and of the two limits just the stall one remains.
  spec.progress_lifts_total = true;
  spec.slice = slice;
  spec.carriage_return_ends_line = true;  // FFmpeg rewrites its statistics line with "\r"
  spec.cancel = options.cancel;
  spec.total_label = "ffmpeg total timeout";
  spec.stall_label = "ffmpeg progress stall";
  spec.cancel_label = "ffmpeg cancelled";
  spec.on_stderr = [stderr_text = std::move(stderr_text), &tracker](std::string_view raw, detail::Activity& activity) {
    // The decoded text is a temporary that lasts until this call returns, so `take_stderr_line`
    // has to copy what it keeps, as its append does.
    take_stderr_line(*stderr_text, tracker, text::utf8::lossy(raw), activity);
  };
  return spec;
}

runtime::Result<void> hidden_run(const ToolContext& ctx, std::vector<std::string> args,
                                 const std::string& stage, const RunOptions& options,
                                 PercentTracker& tracker) {
  auto program = create_tool_command(ctx, "ffmpeg");
  if (!program) return runtime::Err("FFmpeg sidecar binary not found");

  ctx.emit_event(kTranscodeStatusEvent, stage);
  logging::info(kTarget, "执行 hidden FFmpeg 命令: ffmpeg {}", join_args(redact_args(args)));

  // Shared with the standard-error callback, which moves into the watcher along with the spec, so
  // the text can still be read here after the run.
  auto stderr_text = std::make_shared<std::string>();
  auto spec = progress_spec(ctx, *program, args, options, ctx.settings.hidden_slice, stderr_text, tracker);
  spec.on_stdout = [&ctx, &tracker](std::string_view raw, detail::Activity& activity) {
    std::string line = text::utf8::lossy(raw);
    log_output_line("FFmpeg stdout: ", line);
    // "out_time_ms=1500000" has "out_time" but no "time=": it marks progress, yet yields no token
    // and so no event or percentage. "out_time=00:00:01.50" contains "time=" and does yield one.
    if (line.find("time=") == std::string::npos && line.find("out_time") == std::string::npos) return;
    activity.progress.store(true);
    if (auto token = parse_progress_time(line)) {
      ctx.emit_event(kTranscodeProgressEvent, *token);
      tracker.time_token(*token);
    }
  };

  auto outcome = detail::watched_run(std::move(spec));
  if (!outcome) return runtime::Err("Failed to spawn hidden FFmpeg: " + outcome.error());
  // In the first three cases the watcher killed the child, so its exit status says nothing about
  // FFmpeg's own result. Just a child that ended by itself goes on to the checks below.
  switch (outcome->end) {
    case detail::WatchEnd::TotalTimeout: return runtime::Err(total_timeout_text(ctx));
    case detail::WatchEnd::Stalled: return runtime::Err(stall_text(ctx));
    case detail::WatchEnd::Cancelled: return runtime::Err(kCancelled);
    case detail::WatchEnd::Exited: break;
  }
  // A failed write ends the job whatever the exit code says (FFmpeg 5.1
  // exits 0 after its trailer could not be written), and so does the
  // file-size limit's signal.
  if (auto failed = find_write_failure(outcome->status, *stderr_text)) return runtime::Err(write_failure_text(*failed));
  if (outcome->status.success()) {
    logging::info(kTarget, "Hidden FFmpeg 命令成功完成");
    return {};
  }
  return runtime::Err(
      fmt::format("FFmpeg error (code {}): {}", optional_code(exit_code(outcome->status)),
                  platform::with_child_end(outcome->status, *stderr_text)));
}

// The text after the first "time=" up to a second "time=", cut at its first blank.
std::string sidecar_progress_text(std::string_view line) {
  auto at = line.find("time=");
  auto rest = line.substr(at + 5);
  if (auto next = rest.find("time="); next != std::string_view::npos) rest = rest.substr(0, next);
  if (auto blank = rest.find(' '); blank != std::string_view::npos) rest = rest.substr(0, blank);
  return std::string(rest);
}

// Log lines only: every argument written with a backslash that is not an
// option names a path; the one that follows the first "-i" is also looked
// up, and when it is missing so is its form with "/" for each backslash.
void log_input_paths(const std::vector<std::string>& args) {
  const auto first_input = std::find(args.begin(), args.end(), "-i");
  // Points into `args`, and stays null when there is no "-i" or when it is the last argument.
  const std::string* input =
      first_input != args.end() && std::next(first_input) != args.end() ? &*std::next(first_input) : nullptr;
  auto exists = [](const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
  };
  for (const auto& arg : args) {
    if (arg.find('\\') == std::string::npos || arg.starts_with("-")) continue;
    const std::string path = strip_surrounding_quotes(arg);
    logging::info(kTarget, "检查文件路径: {}", redact_urls(path));
    // Compared with surrounding quotes still on, as `input` is the raw argument; the lookups use
    // the stripped path. A missing "C:\in\a.mp4" is tried next as "C:/in/a.mp4".
    if (input == nullptr || *input != arg) continue;
    if (exists(path)) {
      logging::info(kTarget, "输入文件存在: {}", redact_urls(path));
      continue;
    }
    logging::warn(kTarget, "输入文件不存在: {}", redact_urls(path));
    std::string other = path;
    std::replace(other.begin(), other.end(), '\\', '/');
    if (exists(other))
      logging::info(kTarget, "找到替代路径: {}", redact_urls(other));
    else
      logging::warn(kTarget, "替代路径也不存在: {}", redact_urls(other));
  }
}

// Differs from `hidden_run` in taking a located program, dropping ill-formed lines instead of
// repairing them, and passing over "out_time" lines that lack "time=". The order of judgement is
// the same: how the watch ended, then a failed write, then the exit status.
runtime::Result<void> sidecar_progress_run(const ToolContext& ctx, const fs::path& program,
                                           std::vector<std::string> args, const std::string& stage,
                                           const RunOptions& options, PercentTracker& tracker) {
  ctx.emit_event(kTranscodeStatusEvent, stage);
  log_input_paths(args);
  logging::info(kTarget, "执行命令: ffmpeg {}", join_args(redact_args(args)));

  auto stderr_text = std::make_shared<std::string>();
  auto spec = progress_spec(ctx, program, args, options, ctx.settings.sidecar_slice, stderr_text, tracker);
  spec.stall_first = true;
  // On this road a line that is not UTF-8 is dropped (it still counts as
  // output for the stall watchdog), and the error text keeps every other
  // standard-error line, the banner included.
  spec.on_stderr = [stderr_text, &tracker](std::string_view line, detail::Activity& activity) {
    if (text::utf8::is_valid(line)) take_stderr_line(*stderr_text, tracker, line, activity);
  };
  spec.on_stdout = [&ctx, &tracker](std::string_view line, detail::Activity& activity) {
    if (!text::utf8::is_valid(line)) return;
    log_output_line("FFmpeg stdout: ", line);
    if (line.find("time=") == std::string::npos) return;
    activity.progress.store(true);
    std::string progress = sidecar_progress_text(line);
    ctx.emit_event(kTranscodeProgressEvent, progress);
    tracker.time_token(progress);
  };

  spec.on_started = [] { logging::info(kTarget, "FFmpeg 进程已启动"); };

  auto outcome = detail::watched_run(std::move(spec));
  if (!outcome) return runtime::Err("Failed to spawn FFmpeg: " + outcome.error());
  switch (outcome->end) {
    case detail::WatchEnd::TotalTimeout:
      logging::warn(kTarget, "{}", total_timeout_text(ctx));
      return runtime::Err(total_timeout_text(ctx));
    case detail::WatchEnd::Stalled:
      logging::warn(kTarget, "FFmpeg 进度更新超过{}秒没有响应，认为命令卡住",
                    whole_seconds(ctx.settings.stall_limit));
      return runtime::Err(stall_text(ctx));
    case detail::WatchEnd::Cancelled: return runtime::Err(kCancelled);
    case detail::WatchEnd::Exited: break;
  }
  logging::info(kTarget, "FFmpeg sidecar terminated with status: {}", status_form(outcome->status));
  if (auto failed = find_write_failure(outcome->status, *stderr_text)) return runtime::Err(write_failure_text(*failed));
  if (outcome->status.success()) {
    logging::info(kTarget, "FFmpeg 命令成功完成!");
    return {};
  }
  logging::warn(kTarget, "FFmpeg sidecar terminated with non-zero code: {}", status_form(outcome->status));
  return runtime::Err("FFmpeg error: " + platform::with_child_end(outcome->status, *stderr_text));
}

}  // namespace

std::optional<std::string> parse_progress_time(std::string_view line) {
  auto at = line.find("time=");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + 5);
  if (auto next = rest.find("time="); next != std::string_view::npos) rest = rest.substr(0, next);
  // Trimming before the cut lets a padded value through: "time= 00:00:01.50 speed=2x" gives
  // "00:00:01.50". With no blank left, `end` is npos and the whole word is kept.
  auto word = text::utf8::trim(rest);
  auto end = word.find_first_of(" \t\r\n\v\f");
  word = word.substr(0, end);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

// Folds the parts in as total * 60 + part: "01:02:03.50" goes 1, 62, 3723.5. One to three parts
// are taken, so "90" and "01:30" both mean 90. The sign is read once at the front and applied at
// the end, which makes "-00:00:00.10" come out as -0.1 although its hours are zero.
std::optional<double> parse_clock_seconds(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  double total = 0;
  int parts = 0;
  while (!text.empty()) {
    auto colon = text.find(':');
    auto part = text.substr(0, colon);
    auto value = parse_float(part);
    // Clock parts are plain digits with an optional fraction: the letter test refuses exponents
    // such as "1e3" as well as "nan" and "inf", whatever `parse_float` makes of them.
    if (!value || *value < 0 || part.find_first_of("eEnNiI") != std::string_view::npos)
      return std::nullopt;
    total = total * 60 + *value;
    ++parts;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    // A colon with nothing after it, as in "01:", is not a time.
    if (text.empty()) return std::nullopt;
  }
  if (parts == 0 || parts > 3) return std::nullopt;
  return negative ? -total : total;
}

std::optional<double> parse_ffmpeg_duration(std::string_view diagnostics) {
  constexpr std::string_view kDuration = "Duration:";
  for (std::string_view line : text::split_lines(diagnostics)) {
    auto at = line.find(kDuration);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text::utf8::trim(line.substr(at + kDuration.size()));
    // "Duration: 00:01:30.50, start: 0.0" is cut at the comma to "00:01:30.50", which gives 0 *
    // 3600 + 1 * 60 + 30.5 = 90.5.
    rest = text::utf8::trim(rest.substr(0, rest.find(',')));
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
      auto colon = rest.find(':', from);
      pieces.push_back(rest.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    // "Duration: N/A," has one piece, so the search goes on to later lines; three pieces that are
    // not all numbers end it with no result.
    if (pieces.size() != 3) continue;
    auto h = parse_float(pieces[0]), m = parse_float(pieces[1]), s = parse_float(pieces[2]);
    if (!h || !m || !s) return std::nullopt;
    return *h * 3600.0 + *m * 60.0 + *s;
  }
  return std::nullopt;
}

runtime::Result<void> run_hidden_ffmpeg(const ToolContext& ctx, std::vector<std::string> args,
                                        std::string stage, const RunOptions& options) {
  PercentTracker tracker(options);
  auto r = hidden_run(ctx, std::move(args), stage, options, tracker);
  // The closing 100 is sent on success alone, so a failed run leaves the percentage at its last
  // value.
  if (r) tracker.finished();
  return r;
}

runtime::Result<void> run_ffmpeg_sidecar_with_progress(const ToolContext& ctx,
                                                       const fs::path& program,
                                                       std::vector<std::string> args,
                                                       std::string stage,
                                                       const RunOptions& options) {
  PercentTracker tracker(options);
  auto r = sidecar_progress_run(ctx, program, std::move(args), stage, options, tracker);
  if (r) tracker.finished();
  return r;
}

runtime::Result<void> run_ffmpeg_command(const ToolContext& ctx, std::vector<std::string> args,
                                         std::string stage, const RunOptions& options) {
  // One tracker serves all attempts: when a later one starts over from 0, nothing is sent until it
  // passes the highest percentage already reported. If the first got to 40, the second is silent
  // up to 40.
  PercentTracker tracker(options);
  auto succeed = [&](std::string_view line) -> runtime::Result<void> {
    logging::info(kTarget, "{}", line);
    tracker.finished();
    return {};
  };
  // Copied before `args` is moved away: both retry lists are built from the caller's own list, not
  // from the normalised one.
  const std::vector<std::string> given = args;
  if (logging::enabled(logging::Level::Info, kTarget))
    logging::info(kTarget, "Running FFmpeg command with args: {}", join_args(redact_args(given)));
  const auto normalised = normalize_ffmpeg_args(std::move(args));
  logging::info(kTarget, "FFmpeg hidden 使用参数: {}", list_form(redact_args(normalised)));

  // Another form of the same list cannot mend a write that failed (a full
  // disk, a file-size limit): that error ends the job at once.
  auto final_error = [&](const runtime::Result<void>& r) {
    return options.cancel.cancelled() || is_write_failure_text(r.error());
  };
  // Cancellation wins over the attempt's own error text, even when the token fired after the
  // attempt had already failed.
  auto ended = [&](const runtime::Result<void>& r) {
    return runtime::Result<void>(runtime::Err(options.cancel.cancelled() ? std::string(kCancelled) : r.error()));
  };
  auto hidden = hidden_run(ctx, normalised, stage, options, tracker);
  if (hidden) return succeed("Hidden FFmpeg 命令成功执行");
  if (final_error(hidden)) return ended(hidden);
  logging::info(kTarget, "Hidden FFmpeg 失败，回退 sidecar");

  auto fallback = retry_args(given);
  // An equal list would just repeat the run that failed, so it is skipped. The tool-program road
  // below makes no such comparison and runs its second attempt with the retry list either way.
  if (fallback != normalised) {
    auto again = hidden_run(ctx, std::move(fallback), stage, options, tracker);
    if (again) return succeed("Hidden FFmpeg 第二次尝试成功执行");
    if (final_error(again)) return ended(again);
  }
  logging::info(kTarget, "Hidden FFmpeg 两次尝试均失败，回退 sidecar");

  logging::info(kTarget, "FFmpeg sidecar使用参数: {}", list_form(redact_args(normalised)));
  auto program = create_tool_command(ctx, "ffmpeg");
  if (!program) return runtime::Err("Failed to create FFmpeg sidecar: " + program.error());
  auto first = sidecar_progress_run(ctx, *program, normalised, stage, options, tracker);
  if (first) return succeed("FFmpeg命令成功执行");
  if (final_error(first)) return ended(first);
  logging::info(kTarget, "FFmpeg第一次尝试失败: {}，将尝试使用不同的路径格式再次执行", redact_urls(first.error()));

  auto second_args = retry_args(given);
  logging::info(kTarget, "FFmpeg第二次尝试使用参数: {}", list_form(redact_args(second_args)));
  program = create_tool_command(ctx, "ffmpeg");
  if (!program) return runtime::Err("Failed to create FFmpeg sidecar for second try: " + program.error());
  auto second = sidecar_progress_run(ctx, *program, std::move(second_args), stage, options, tracker);
  if (second) return succeed("FFmpeg第二次尝试成功执行");
  if (options.cancel.cancelled()) return runtime::Err(kCancelled);
  logging::error(kTarget, "FFmpeg两次尝试均失败: 第一次: {}, 第二次: {}", redact_urls(first.error()),
                 redact_urls(second.error()));
  return runtime::Err("FFmpeg执行失败: " + first.error());
}

runtime::Result<SidecarOutput> run_sidecar_with_timeout(const ToolContext& ctx, std::string_view name,
                                                        std::vector<std::string> args,
                                                        std::uint64_t timeout_secs,
                                                        runtime::CancelToken cancel) {
  auto program = create_tool_command(ctx, name);
  if (!program) return runtime::Err(fmt::format("Failed to create {} sidecar: {}", name, program.error()));
  detail::WatchSpec spec;
  spec.argv.push_back(program->string());
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
  // Whole seconds; a limit past what a duration holds means "no limit".
  if (timeout_secs < std::uint64_t{1} << 40)
    spec.total_limit = std::chrono::seconds(static_cast<long long>(timeout_secs));
  spec.slice = ctx.settings.sidecar_slice;
  // No line callbacks are set here: the watcher gathers both streams as bytes, and they are
  // decoded once the run is over.
  spec.capture = true;
  spec.cancel = std::move(cancel);
  spec.total_label = fmt::format("{} sidecar timeout", name);
  spec.cancel_label = fmt::format("{} sidecar cancelled", name);

  auto outcome = detail::watched_run(std::move(spec));
  if (!outcome) return runtime::Err(fmt::format("Failed to spawn {}: {}", name, outcome.error()));
  switch (outcome->end) {
    case detail::WatchEnd::TotalTimeout:
      return runtime::Err(fmt::format("{} timed out after {}s", name, timeout_secs));
    case detail::WatchEnd::Cancelled: return runtime::Err(fmt::format("{} cancelled", name));
    // This spec sets no stall limit, so a stall has no error text of its own and is handled like
    // an exit.
    case detail::WatchEnd::Stalled:
    case detail::WatchEnd::Exited: break;
  }
  SidecarOutput out;
  out.status = outcome->status;
  out.stdout = text::utf8::lossy(outcome->stdout_bytes);
  out.stderr = text::utf8::lossy(outcome->stderr_bytes);
  // Searched for FFmpeg alone; for other tools the field stays empty. When it is set, exit code 0
  // still gives `success` false.
  if (name == "ffmpeg") out.write_failure = find_write_failure(out.status, out.stderr);
  out.success = outcome->status.success() && !out.write_failure;
  logging::info(kTarget, "{} exited code={}, stdout={}B, stderr={}B", name,
                optional_code(exit_code(outcome->status)), out.stdout.size(), out.stderr.size());
  return out;
}

runtime::Result<SidecarOutput> run_ffmpeg_sidecar(const ToolContext& ctx, std::vector<std::string> args,
                                                  std::uint64_t timeout_secs, runtime::CancelToken cancel) {
  // `args` is not moved here, because the retry list is made from it further down.
  auto normalised = normalize_ffmpeg_args(args);
  logging::info(kTarget, "run_ffmpeg_sidecar args: {}", list_form(redact_args(normalised)));
  auto first = run_sidecar_with_timeout(ctx, "ffmpeg", std::move(normalised), timeout_secs, cancel);
  // A tool that ran and exited with an error is still a result, so it returns here; a second run
  // follows a failed start or a time-out. With a limit of 60 s the two runs can take about 120 s
  // together.
  if (first || cancel.cancelled()) return first;
  logging::info(kTarget, "FFmpeg sidecar first attempt failed: {}, retrying with original args",
                redact_urls(first.error()));
  return run_sidecar_with_timeout(ctx, "ffmpeg", retry_args(args), timeout_secs, cancel);
}

}  // namespace app_core::ffmpeg
