/*
 * Runs icon updates one after another on a detached background thread, so the caller only resolves
 * paths, reads the environment and queues a job. Each job carries a generation number and does its
 * work only if no newer number was drawn by the time its turn comes, so a burst of requests
 * collapses to the newest. A separate in-flight count rises before a job is queued and falls when
 * it ends, which is what waiting callers and the exit handler watch.
 */
#include "app_core/app_icon_shortcuts/schedule.h"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

#include "platform/path_search.h"
#include "runtime/log.h"

namespace app_core::app_icon_shortcuts {

namespace {

constexpr std::string_view kTarget = "app_core::app_icon_shortcuts::win";

std::atomic<std::uint64_t> g_generation{0};
std::mutex g_update_lock;  // held for a whole update

// Updates started and not yet ended, for `wait_for_shortcut_updates`.
std::mutex g_flight_mutex;
std::condition_variable g_flight_done;
std::size_t g_in_flight = 0;

std::mutex g_hook_mutex;
std::function<void(std::uint64_t)> g_hook;

struct ShortcutIconJob {
  std::filesystem::path exe_path;
  std::filesystem::path icons_dir;
  LauncherEnvironment env;
  std::optional<ShortcutIcon> icon;
  std::uint64_t generation = 0;
};

// For a program that ends through `exit` (a test): the update still running
// finishes before the statics it uses go.
void wait_at_exit() { finish_shortcut_updates_at_exit(); }

void end_flight() {
  std::lock_guard lock(g_flight_mutex);
  --g_in_flight;
  g_flight_done.notify_all();
}

void shortcut_icon_update_thread(ShortcutIconJob job) {
  try {
    std::lock_guard lock(g_update_lock);
    // With job 1 running and 2 and 3 queued, 2 is skipped because the counter already reads 3. A
    // job past this check is not interrupted by newer requests.
    if (g_generation.load() == job.generation) {
      std::function<void(std::uint64_t)> hook;
      {
        std::lock_guard hook_lock(g_hook_mutex);
        // Copied so that the hook runs without g_hook_mutex held and may itself replace the hook.
        hook = g_hook;
      }
      if (hook) hook(job.generation);
      auto changed = update_shortcut_icons(job.exe_path, job.icons_dir, job.env, std::move(job.icon));
      if (!changed) {
        logging::warn(kTarget, "[AppIcon] shortcuts: {}", changed.error());
      } else if (*changed > 0) {
        logging::info(kTarget, "[AppIcon] updated {} shortcut(s)", *changed);
      }
    }
  } catch (const std::exception& e) {
    logging::warn(kTarget, "[AppIcon] shortcuts: {}", e.what());
  } catch (...) {
    logging::warn(kTarget, "[AppIcon] shortcuts: the update failed");
  }
  // Reached by skipped and failed jobs too, because the handlers above swallow exceptions;
  // otherwise the count would never return to zero and waits would run into their timeout.
  end_flight();
}

// The requests waiting for the update thread. Made once and never freed: the
// thread may still wait on it while the process tears down its statics.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ShortcutIconJob> jobs;
  pid_t worker_pid = 0;  // the process whose thread serves the queue (a forked child has none)
};
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

void update_worker() {
  Queue& q = queue();
  for (;;) {
    std::unique_lock lock(q.mutex);
    q.ready.wait(lock, [&] { return !q.jobs.empty(); });
    ShortcutIconJob job = std::move(q.jobs.front());
    q.jobs.pop_front();
    // Released before the work, so new requests can be queued while an update runs.
    lock.unlock();
    shortcut_icon_update_thread(std::move(job));
  }
}

}  // namespace

void schedule_shortcut_icon_update(const shell::App& app, std::optional<ShortcutIcon> icon) {
  auto data = app.path().app_data_dir();
  if (!data) {
    logging::warn(kTarget, "[AppIcon] shortcuts: failed to resolve local data dir: {}", data.error());
    return;
  }
  auto exe = platform::current_exe();
  if (!exe) {
    logging::warn(kTarget, "[AppIcon] shortcuts: failed to resolve current exe: {}", exe.error());
    return;
  }
  ShortcutIconJob job{*exe, *data / "app-icons", launcher_environment(), std::move(icon), 0};
  static const bool waits_at_exit = std::atexit(wait_at_exit) == 0;
  (void)waits_at_exit;
  {
    // Counted before the worker can see the job; the other way round, a fast job could decrement
    // the unsigned count below zero.
    std::lock_guard lock(g_flight_mutex);
    ++g_in_flight;
  }
  job.generation = g_generation.fetch_add(1) + 1;
  Queue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    // The pid starts at 0, so the first request starts the thread, and a forked child sees a
    // foreign pid and starts its own. It is stored only after the thread exists, so a failed start
    // is tried again by the next request.
    if (q.worker_pid != ::getpid()) {
      try {
        std::thread(update_worker).detach();
        q.worker_pid = ::getpid();
      } catch (const std::exception& e) {
        logging::warn(kTarget, "[AppIcon] shortcuts: failed to start the update: {}", e.what());
        end_flight();
        return;
      }
    }
    q.jobs.push_back(std::move(job));
  }
  q.ready.notify_one();
}

std::uint64_t shortcut_icon_generation() { return g_generation.load(); }

bool wait_for_shortcut_updates(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_flight_mutex);
  // True at once when nothing is in flight, false when the timeout passes first.
  return g_flight_done.wait_for(lock, timeout, [] { return g_in_flight == 0; });
}

void finish_shortcut_updates_at_exit(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(g_flight_mutex);
    if (g_in_flight == 0) return;
  }
  logging::info(kTarget, "[AppIcon] finishing the launcher update before exit");
  if (!wait_for_shortcut_updates(limit))
    logging::warn(kTarget, "[AppIcon] shortcuts: the update did not finish before exit");
}

void set_shortcut_update_hook(std::function<void(std::uint64_t generation)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

}  // namespace app_core::app_icon_shortcuts
