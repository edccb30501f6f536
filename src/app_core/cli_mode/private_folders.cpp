#include "app_core/cli_mode/private_folders.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/signals.h"

namespace app_core::cli_mode {
namespace {

namespace fs = std::filesystem;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set by the handler itself: lock-free, so safe there.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct Held {
  runtime::CancelSource stop;  // made before the handlers, cancelled by the watcher
  std::mutex mutex;
  std::set<fs::path> folders;
  std::set<std::shared_ptr<const platform::WorkFolder>> works;
  bool closing = false;
  int wake[2] = {-1, -1};  // the handler writes the signal's number here
};

Held& held() {
  static auto* h = new Held();  // never destroyed: the watcher may outlive main
  return *h;
}

void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void remove_quietly(const platform::WorkFolder& folder) {
  std::error_code ec;
  std::vector<fs::path> inside;
  for (auto it = fs::directory_iterator(folder.held(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    inside.push_back(it->path());
  for (const auto& entry : inside) fs::remove_all(entry, ec);
  folder.remove_if_empty();
}

// The handler does the one thing that is safe there: it wakes the watcher.
extern "C" void wake_watcher(int sig) {
  const int saved = errno;
  g_interrupted.store(true);
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(held().wake[1], &byte, 1);
  errno = saved;
}

// Runs the clean-up outside the handler, where locks and the file system
// may be used, then ends the process by the signal it was woken for.
void watch() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(held().wake[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing can wake us any more
  }
  const int sig = byte;
  held().stop.cancel();  // requests in flight end at once
  std::set<fs::path> folders;
  std::set<std::shared_ptr<const platform::WorkFolder>> works;
  {
    std::lock_guard lock(held().mutex);
    held().closing = true;
    folders = held().folders;
    works = held().works;
  }
  // The children first (yt-dlp, FFmpeg), so nothing writes into a folder
  // while it goes; a second pass takes what a dying child still finished.
  platform::kill_all_children();
  for (const auto& folder : folders) remove_quietly(folder);
  for (const auto& work : works) remove_quietly(*work);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& folder : folders) remove_quietly(folder);
  for (const auto& work : works) remove_quietly(*work);

  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    Held& h = held();
    if (::pipe2(h.wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The watcher blocks on its read; only the write end stays non-blocking.
    ::fcntl(h.wake[0], F_SETFL, ::fcntl(h.wake[0], F_GETFL) & ~O_NONBLOCK);
    std::thread(watch).detach();
    struct sigaction action {};
    action.sa_handler = wake_watcher;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A signal ignored when the run started stays ignored in every step.
    for (int sig : kSignals) platform::install_unless_ignored(sig, action);
  });
}

}  // namespace

void watch_for_interruptions() { install_once(); }

void hold_private_folder(const fs::path& folder) {
  install_once();
  std::lock_guard lock(held().mutex);
  if (held().closing) {
    remove_quietly(folder);
    return;
  }
  held().folders.insert(folder);
}

void release_private_folder(const fs::path& folder) {
  std::lock_guard lock(held().mutex);
  held().folders.erase(folder);
}

void hold_private_folder(std::shared_ptr<const platform::WorkFolder> folder) {
  install_once();
  std::lock_guard lock(held().mutex);
  if (held().closing) {
    remove_quietly(*folder);
    return;
  }
  held().works.insert(std::move(folder));
}

void release_private_folder(const std::shared_ptr<const platform::WorkFolder>& folder) {
  std::lock_guard lock(held().mutex);
  held().works.erase(folder);
}

bool interrupted() { return g_interrupted.load(); }

runtime::CancelToken interruption_token() { return held().stop.token(); }

void await_interruption() {
  // The mark comes first: a run may end on it before the watcher has begun.
  if (!interrupted()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace app_core::cli_mode
