/*
 * Starts a program and loops until it exits, is cancelled or passes a limit. Reader callbacks and
 * the loop meet in one shared Activity: each line stamps the time of last output, and the caller's
 * callback may mark progress, which arms the stall check and can lift the total limit. Every pass
 * checks cancellation first, then the limits, then waits a bounded time for the exit.
 */
#include "app_core/ffmpeg/watched_run.h"

#include <algorithm>
#include <memory>

#include "app_core/ffmpeg/run.h"

namespace app_core::ffmpeg::detail {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Each callback holds its own reference, so the Activity lives as long as either does. The stamp
// comes before `cb`: if `cb` marks progress, the stall time is already counted from this line.
platform::LineCallback track(std::shared_ptr<Activity> activity, WatchLine cb) {
  return [activity, cb = std::move(cb)](std::string_view line) {
    activity->last_output_ns.store(now_ns());
    if (cb) cb(line, *activity);
  };
}

}  // namespace

runtime::Result<WatchOutcome> watched_run(WatchSpec spec) {
  auto activity = std::make_shared<Activity>();
  activity->last_output_ns.store(now_ns());

  platform::SpawnOptions opts;
  opts.carriage_return_ends_line = spec.carriage_return_ends_line;
  // Capture asks for up to 256 MiB (256 << 20 bytes).
  opts.capture_limit = spec.capture ? (std::size_t{256} << 20) : 0;
  // Lines are tracked whenever someone listens or the stall watchdog needs them.
  const bool lines = spec.on_stdout || spec.on_stderr || spec.stall_limit;
  if (lines) {
    opts.on_stdout_line = track(activity, spec.on_stdout);
    opts.on_stderr_line = track(activity, spec.on_stderr);
  }
  opts.cancel = spec.cancel;

  auto child = platform::Process::spawn(spec.argv, opts);
  if (!child) return runtime::Err(child.error());
  if (spec.on_started) spec.on_started();

  const auto start = Clock::now();
  // Restarted so that time spent in on_started does not count as silence; `start` is likewise
  // taken after it.
  activity->last_output_ns.store(now_ns());
  WatchOutcome outcome;

  auto end_with = [&](WatchEnd end, const std::string& label) {
    // These endings return no exit status and no captured text.
    command_utils::kill_child_logged(*child, label);
    outcome.end = end;
    return outcome;
  };

  while (true) {
    if (spec.cancel.cancelled()) return end_with(WatchEnd::Cancelled, spec.cancel_label);
    const auto now = Clock::now();
    const auto since_output = std::chrono::nanoseconds(now_ns() - activity->last_output_ns.load());
    const bool total_applies = spec.total_limit && !(spec.progress_lifts_total && activity->progress.load());
    const bool total_passed = total_applies && now - start > *spec.total_limit;
    const bool stall_passed =
        spec.stall_limit && activity->progress.load() && since_output > *spec.stall_limit;
    // When both limits have passed, stall_first decides which is reported; by default it is the
    // total limit.
    if (stall_passed && (spec.stall_first || !total_passed))
      return end_with(WatchEnd::Stalled, spec.stall_label);
    if (total_passed) return end_with(WatchEnd::TotalTimeout, spec.total_label);

    // Sleep until the next limit could pass, at most one slice.
    Clock::duration wait = spec.slice;
    // With a 10 s limit, 9.7 s gone and a 1 s slice, the wait is 0.3 s.
    if (total_applies) wait = std::min<Clock::duration>(wait, start + *spec.total_limit - now);
    if (spec.stall_limit && activity->progress.load())
      wait = std::min<Clock::duration>(wait, *spec.stall_limit - since_output);
    // Rounding up avoids waking just before a limit, and the 1 ms floor covers a remainder of
    // zero, since the limits must be exceeded, not just reached.
    auto wait_ms = std::max<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(wait), std::chrono::milliseconds(1));

    if (auto status = child->wait_for(wait_ms)) {
      // An exit that coincides with a cancel is reported as Cancelled, so its status is not passed
      // on as a normal result.
      if (child->cancelled() || spec.cancel.cancelled()) {
        outcome.end = WatchEnd::Cancelled;
        return outcome;
      }
      outcome.end = WatchEnd::Exited;
      outcome.status = *status;
      if (spec.capture) {
        outcome.stdout_bytes = child->stdout_text();
        outcome.stderr_bytes = child->stderr_text();
      }
      return outcome;
    }
  }
}

}  // namespace app_core::ffmpeg::detail
