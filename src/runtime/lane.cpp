#include "runtime/lane.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace runtime {

Lane::Lane(Runtime& runtime, std::size_t limit) : runtime_(runtime), limit_(std::max<std::size_t>(limit, 1)) {}

void Lane::submit(std::function<void()> job, std::string tag, std::function<void()> withdrawn) {
  Job entry{std::move(job), std::move(tag), std::move(withdrawn)};
  {
    std::lock_guard lock(mutex_);
    if (running_ >= limit_) {
      queue_.push_back(std::move(entry));
      return;
    }
    ++running_;
  }
  // The slot keeps its blocking thread while the queue has work, so a burst
  // of jobs costs `limit` threads, not one per job.
  (void)runtime_.spawn_blocking([this, entry = std::move(entry)]() mutable { drain(std::move(entry)); });
}

void Lane::drain(Job first) {
  Job job = std::move(first);
  for (;;) {
    try {
      job.run();
    } catch (...) {
      detail::report_task_exception("lane job", std::current_exception());
    }
    job = Job{};  // captures (a reply channel, a connection) go before the next job starts
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

std::size_t Lane::withdraw(const std::function<bool(const std::string& tag)>& matches) {
  std::vector<Job> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (matches(it->tag)) {
        taken.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : taken) {
    if (!job.withdrawn) continue;
    try {
      job.withdrawn();
    } catch (...) {
      detail::report_task_exception("lane withdrawal", std::current_exception());
    }
  }
  return taken.size();
}

std::size_t Lane::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t Lane::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace runtime
