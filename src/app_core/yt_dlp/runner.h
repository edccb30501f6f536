// The one runner for yt-dlp runs whose whole output is read at the end
// (listings, information, video downloads): up to three attempts, a proxy
// from VELMORA_YT_DLP_PROXIES from the second attempt on, a pause of 2 then
// 4 seconds after a transient failure, the output of the last attempt.
//
// Every run has a time limit and may be tied to a cancel token; either ends
// the run's whole process tree. The caller is on the blocking pool (the
// dispatch runs command bodies there), so the runner waits in place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_core/yt_dlp/command.h"
#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/process_kill.h"
#include "platform/process.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

struct YtdlpOutput {
  platform::ExitStatus status;
  std::string stdout_text;  // bytes as written
  std::string stderr_text;
  bool timed_out = false;
  bool cancelled = false;
  unsigned attempts = 0;  // attempts that ran

  bool success() const { return status.success() && !timed_out && !cancelled; }
};

struct RunOptions {
  // Names the caller in the log lines and in the error texts.
  std::string label;
  // Each attempt's time limit; zero: the settings' query limit.
  std::chrono::milliseconds limit{0};
  // The download's session: the user's cancel ends the run and stops the
  // attempts.
  std::shared_ptr<DownloadSession> session;
  // Called for each line of standard output / error as it arrives.
  platform::LineCallback on_stdout_line;
  platform::LineCallback on_stderr_line;
};

using CommandBuilder = std::function<YtdlpCommand()>;

// Fails only when yt-dlp cannot be started ("Failed to execute yt-dlp: ...").
// A run that exits non-zero is the caller's to judge.
runtime::Result<YtdlpOutput> run_ytdlp_with_retry(const YtdlpContext& ctx, const RunOptions& options,
                                                  const CommandBuilder& build);

// Waits `duration`, waking early when `session` is cancelled.
void pause_unless_cancelled(std::chrono::milliseconds duration, const DownloadSession* session);

}  // namespace app_core::yt_dlp
