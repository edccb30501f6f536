// Ending yt-dlp with its whole process tree, and the registry through which
// a user's cancel reaches a running download.
//
// A download opens a `DownloadSession` for its link before its first yt-dlp
// run and keeps it until its last attempt has ended. Each run takes a fresh
// cancel token from the session (`start_run`) and hands it to the process
// layer, which kills the run's process group when the token fires; a pid is
// never signalled after the child was reaped, so a reused pid is never hit.
// `ytdlp_cancel_download` marks every session of the link as cancelled and
// ends its running tree; a session consults the mark between attempts. A link
// without a running session is not marked, so no stale mark can end a later
// download of the same link.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel.h"

namespace app_core::yt_dlp {

enum class KillReason { UserCancel, EarlyFatal, HungAfterComplete };
std::string_view to_string(KillReason reason);

class DownloadSession {
 public:
  // Registers a session for `url` (the link text exactly as received).
  static std::shared_ptr<DownloadSession> begin(std::string url);
  ~DownloadSession();  // leaves the registry
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  const std::string& url() const { return url_; }
  // The user cancelled this download.
  bool cancel_requested() const;

  // A token for the next run; already cancelled when the user cancelled.
  runtime::CancelToken start_run();
  // The started child, for the log lines.
  void set_pid(pid_t pid);
  // The run has ended; a later kill finds nothing to end.
  void end_run();
  // Ends the running tree, if any, with the logged reason. Safe from any
  // thread (output readers, watchdogs, the cancel command), any number of
  // times.
  void kill(KillReason reason);

  // Marks the session cancelled and ends its running tree; the pid that was
  // ended, when a run was going.
  std::optional<pid_t> request_cancel();

 private:
  explicit DownloadSession(std::string url) : url_(std::move(url)) {}
  std::string url_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::optional<runtime::CancelSource> run_;
  pid_t pid_ = -1;
};

// Number of sessions open for `url` (for tests and diagnostics).
std::size_t active_download_count(std::string_view url);

// Command "ytdlp_cancel_download": marks the link's running downloads as
// cancelled and ends their yt-dlp trees. Answers null whether or not a
// download was found.
void ytdlp_cancel_download(const std::string& url);

}  // namespace app_core::yt_dlp
