// The one loop under every runner: start a tool, feed its lines to the
// caller, and wait for its exit while watching a total limit, a stall limit
// (armed once the caller marks progress) and a cancel token. Internal to the
// tool runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "runtime/cancel.h"
#include "runtime/result.h"

namespace app_core::ffmpeg::detail {

// Shared between the reader threads and the watching loop.
struct Activity {
  std::atomic<std::int64_t> last_output_ns{0};  // steady clock
  std::atomic<bool> progress{false};
};

using WatchLine = std::function<void(std::string_view line, Activity& activity)>;

struct WatchSpec {
  std::vector<std::string> argv;  // program first
  std::optional<std::chrono::milliseconds> total_limit;  // none: no limit
  std::optional<std::chrono::milliseconds> stall_limit;  // none: no stall watchdog
  std::chrono::milliseconds slice{1000};     // longest wait between checks
  bool stall_first = false;                  // both passed at one check: report the stall
  // Once the caller has marked progress the total limit no longer applies:
  // a long job that keeps reporting is not cut halfway, and the stall
  // watchdog ends one that stops.
  bool progress_lifts_total = false;
  bool carriage_return_ends_line = true;
  bool capture = false;                      // keep both streams whole
  WatchLine on_stdout;                       // reader threads; the line without its end
  WatchLine on_stderr;
  runtime::CancelToken cancel;
  // Called once right after the program has started, before any waiting.
  std::function<void()> on_started;
  // Kill labels for kill_child_logged.
  std::string total_label, stall_label, cancel_label;
};

enum class WatchEnd { Exited, TotalTimeout, Stalled, Cancelled };

struct WatchOutcome {
  WatchEnd end = WatchEnd::Exited;
  platform::ExitStatus status;  // Exited
  std::string stdout_bytes;     // capture only
  std::string stderr_bytes;
};

// Fails only when the program cannot be started (the platform's text).
runtime::Result<WatchOutcome> watched_run(WatchSpec spec);

}  // namespace app_core::ffmpeg::detail
