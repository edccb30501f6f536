/*
 * Runs yt-dlp up to kMaxAttempts times and hands back the output of the last run, whatever its
 * exit status. Each round builds a fresh command, adds the proxy for that attempt, ties the
 * process to the session's cancel token, waits under a time limit and lets decide_retry judge the
 * result. Between rounds pause_unless_cancelled waits out the backoff. start_run and end_run must
 * stay paired on every way out of a round, early returns included.
 */
#include "app_core/yt_dlp/runner.h"

#include <algorithm>
#include <thread>

#include "text/utf8.h"
#include "app_core/yt_dlp/classify.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/retry.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "runtime/log.h"

namespace app_core::yt_dlp {
namespace {

constexpr std::string_view kTarget = "app_core::yt_dlp::runner";

}  // namespace

// Sleeps in slices of at most 50 ms and looks at the cancel flag before each, so a cancel is
// noticed within about one slice. A null session simply waits out the whole duration; zero or less
// returns at once.
void pause_unless_cancelled(std::chrono::milliseconds duration, const DownloadSession* session) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    if (session && session->cancel_requested()) return;
    auto left = deadline - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

runtime::Result<YtdlpOutput> run_ytdlp_with_retry(const YtdlpContext& ctx, const RunOptions& options,
                                                  const CommandBuilder& build) {
  const std::string& label = options.label;
  const auto proxies = ytdlp_proxies_from_env();
  const auto limit = options.limit.count() > 0 ? options.limit : ctx.settings.query_limit;
  YtdlpOutput last;
  for (std::uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    YtdlpCommand cmd = build();
    const auto proxy = proxy_for_attempt(proxies, attempt);
    if (proxy) logging::info(kTarget, "[yt-dlp {}] Using proxy for attempt {}: {}", label, attempt, mask_proxy(*proxy));
    // Options go before the "--" that ends them; the link stays last. The
    // proxy is read from a private file, never from the command line.
    const ProxyArg proxy_file = ProxyArg::for_proxy(proxy);
    proxy_file.add_to(cmd);
    logging::info(kTarget, "[yt-dlp {}] Attempt {}/{}: {}", label, attempt, kMaxAttempts, cmd.render());

    platform::SpawnOptions spawn;
    spawn.search_path = false;
    spawn.on_stdout_line = options.on_stdout_line;
    spawn.on_stderr_line = options.on_stderr_line;
    if (options.session) {
      spawn.cancel = options.session->start_run();
      // Read after start_run, so a cancel that came between attempts, during the pause for one,
      // stops this attempt before a process exists. This attempt does not count: a cancel in the
      // pause after attempt 1 returns that run's output with attempts = 1.
      if (options.session->cancel_requested()) {
        options.session->end_run();
        last.cancelled = true;
        last.attempts = attempt - 1;
        return last;
      }
    }
    auto argv = cmd.argv();
    if (!argv) {
      if (options.session) options.session->end_run();
      // A later attempt through a proxy does not connect to the link's host.
      if (attempt < kMaxAttempts && proxy_for_attempt(proxies, attempt + 1)) {
        logging::warn(kTarget, "[yt-dlp {}] Attempt {}/{} refused: {}", label, attempt, kMaxAttempts, argv.error());
        continue;
      }
      return runtime::Err(argv.error());
    }
    auto child = platform::Process::spawn(*argv, spawn);
    // A program that cannot be started is not retried.
    if (!child) {
      if (options.session) options.session->end_run();
      return runtime::Err("Failed to execute yt-dlp: " + child.error());
    }
    if (options.session) options.session->set_pid(child->pid());
    auto status = child->wait_for(limit);
    YtdlpOutput out;
    if (!status) {
      logging::warn(kTarget, "[yt-dlp {}] Attempt {}/{} ran past {} s, killing its process tree", label, attempt,
                    kMaxAttempts, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      // wait_for gave no status, so the process is still there: the tree is killed first, then
      // wait collects the exit status that the code below reads.
      child->kill_tree();
      status = child->wait();
      out.timed_out = true;
    }
    if (options.session) options.session->end_run();
    out.status = *status;
    out.cancelled = child->cancelled() || (options.session && options.session->cancel_requested());
    out.stdout_text = child->stdout_text();
    out.stderr_text = child->stderr_text();
    out.attempts = attempt;
    last = std::move(out);

    if (last.status.success() && !last.timed_out && !last.cancelled) return last;
    AttemptOutcome outcome;
    outcome.cancelled = last.cancelled;
    outcome.error_class = classify_ytdlp_error(text::utf8::lossy(last.stderr_text));
    const RetryDecision decision = decide_retry(outcome, attempt);
    logging::warn(kTarget, "[yt-dlp {}] Attempt {}/{} → {} (kind: {})", label, attempt, kMaxAttempts,
                  to_string(decision), to_string(outcome.error_class));
    // Cancelled and GiveUp both return the run as a value, not as an Err; the caller reads its
    // flags and status.
    if (decision.kind != RetryDecision::Kind::Retry) return last;
    logging::info(kTarget, "[yt-dlp {}] 🌐 瞬时网络错误，{} 秒后重试", label, decision.backoff_secs);
    pause_unless_cancelled(ctx.settings.backoff_unit * static_cast<long>(decision.backoff_secs),
                           options.session.get());
  }
  return last;
}

}  // namespace app_core::yt_dlp
