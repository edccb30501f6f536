#include "app_core/yt_dlp/process_kill.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "runtime/log.h"
#include "text/link_redaction.h"

namespace app_core::yt_dlp {
namespace {

constexpr std::string_view kKillTarget = "app_core::yt_dlp::process_kill";
constexpr std::string_view kDownloadTarget = "app_core::yt_dlp::download";

// Link -> its open sessions. Entries go when their session ends, so the map
// holds only downloads that are running.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::weak_ptr<DownloadSession>>> sessions;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: sessions may outlive statics
  return *r;
}

// Live sessions of a link, kept alive while the caller uses them.
std::vector<std::shared_ptr<DownloadSession>> sessions_of(std::string_view url) {
  std::vector<std::shared_ptr<DownloadSession>> out;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.sessions.find(std::string(url));
  if (it == r.sessions.end()) return out;
  for (auto& weak : it->second)
    if (auto strong = weak.lock()) out.push_back(std::move(strong));
  return out;
}

void log_kill(pid_t pid, bool group_set, KillReason reason) {
  logging::info(kKillTarget, "[yt-dlp Kill] Killing pid {} (group_set: {}, reason: {})", pid, group_set,
                to_string(reason));
}

}  // namespace

std::string_view to_string(KillReason reason) {
  switch (reason) {
    case KillReason::UserCancel: return "UserCancel";
    case KillReason::EarlyFatal: return "EarlyFatal";
    case KillReason::HungAfterComplete: return "HungAfterComplete";
  }
  return "UserCancel";
}

std::shared_ptr<DownloadSession> DownloadSession::begin(std::string url) {
  std::shared_ptr<DownloadSession> session(new DownloadSession(std::move(url)));
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sessions[session->url_].push_back(session);
  return session;
}

DownloadSession::~DownloadSession() {
  // Our own weak handle has expired by now: drop the expired ones of the link.
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.sessions.find(url_);
  if (it == r.sessions.end()) return;
  std::erase_if(it->second, [](const std::weak_ptr<DownloadSession>& w) { return w.expired(); });
  if (it->second.empty()) r.sessions.erase(it);
}

bool DownloadSession::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

runtime::CancelToken DownloadSession::start_run() {
  std::lock_guard lock(mutex_);
  run_.emplace();
  pid_ = -1;
  if (cancelled_) run_->cancel();
  return run_->token();
}

void DownloadSession::set_pid(pid_t pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
}

void DownloadSession::end_run() {
  std::lock_guard lock(mutex_);
  run_.reset();
  pid_ = -1;
}

void DownloadSession::kill(KillReason reason) {
  std::optional<runtime::CancelSource> run;
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    run = run_;
    pid = pid_;
  }
  if (!run) return;
  log_kill(pid, true, reason);
  run->cancel();  // the process layer kills the group, once, while the child is unreaped
}

std::optional<pid_t> DownloadSession::request_cancel() {
  std::optional<runtime::CancelSource> run;
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    run = run_;
    pid = pid_;
  }
  if (!run) return std::nullopt;
  logging::info(kDownloadTarget, "[yt-dlp Cancel] Found process {} for URL, killing...", pid);
  log_kill(pid, true, KillReason::UserCancel);
  run->cancel();
  return pid;
}

std::size_t active_download_count(std::string_view url) { return sessions_of(url).size(); }

void ytdlp_cancel_download(const std::string& url) {
  logging::info(kDownloadTarget, "[yt-dlp Cancel] Attempting to cancel download for: {}", text::redact_link(url));
  auto sessions = sessions_of(url);
  bool killed = false;
  for (auto& session : sessions) {
    if (auto pid = session->request_cancel()) {
      logging::info(kDownloadTarget, "[yt-dlp Cancel] ✅ Process group {} killed", *pid);
      killed = true;
    }
  }
  if (!killed) logging::info(kDownloadTarget, "[yt-dlp Cancel] No active download found for URL");
}

}  // namespace app_core::yt_dlp
