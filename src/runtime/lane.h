// A lane: one kind of long-waiting work (network transfers, runs of a child
// program) bounded on its own.
//
// Such jobs mostly wait on a host or a child, each holding a blocking thread
// while it waits. Left alone, a few thousand of them (a playlist's downloads
// against a host that stalls) fill the blocking pool, and a command that
// would answer in a microsecond waits behind them. A lane lets at most
// `limit` of its jobs hold a blocking thread; the rest wait in the lane's
// queue in the order they came, holding nothing, and start as running ones
// end. A queued job can be taken out before it starts (`withdraw`), so a
// cancel reaches it at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace runtime {

class Runtime;

class Lane {
 public:
  // `runtime` must outlive the lane's jobs; `limit` 0 is taken as 1.
  Lane(Runtime& runtime, std::size_t limit);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Runs `job` on the runtime's blocking pool as soon as fewer than `limit`
  // jobs of this lane run. `tag` is the caller's label for `withdraw`;
  // `withdrawn` is called instead of `job` when the job is withdrawn.
  void submit(std::function<void()> job, std::string tag = {}, std::function<void()> withdrawn = {});

  // Takes every queued (not yet started) job whose tag `matches` out of the
  // queue and calls its `withdrawn` on this thread. Answers how many.
  std::size_t withdraw(const std::function<bool(const std::string& tag)>& matches);

  std::size_t limit() const { return limit_; }
  std::size_t running() const;
  std::size_t queued() const;

 private:
  struct Job {
    std::function<void()> run;
    std::string tag;
    std::function<void()> withdrawn;
  };
  // One slot of the lane: runs `first`, then whatever is queued, then frees
  // the slot.
  void drain(Job first);

  Runtime& runtime_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
};

}  // namespace runtime
