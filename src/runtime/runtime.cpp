#include "runtime/runtime.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace runtime {

namespace detail {

void report_task_exception(const char* where, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] %s threw: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] %s threw a non-standard exception\n", where);
  }
}

void end_for_exception(const char* where, std::exception_ptr error) noexcept {
  report_task_exception(where, error);
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
  } catch (...) {
  }
  std::terminate();
}

}  // namespace detail

std::uint64_t next_task_number() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::string panicked_text(std::uint64_t task, const char* what) {
  std::string text = "task " + std::to_string(task) + " panicked";
  if (what != nullptr) text += " with message " + logging::quoted(what);
  return text;
}

std::string broken_task_text(std::uint64_t task, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return panicked_text(task, e.what());
  } catch (...) {
    return panicked_text(task, nullptr);
  }
}

namespace {

void run_guarded(const std::function<void()>& fn, const char* where) noexcept {
  try {
    fn();
  } catch (...) {
    detail::report_task_exception(where, std::current_exception());
  }
}

// Threads started on demand up to `max_threads`; a thread idle for
// `idle_timeout` retires. Queued jobs run in submission order.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::seconds idle_timeout)
      : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

  bool post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    for (auto& t : retired_) t.join();
    retired_.clear();
    if (queue_.size() <= idle_) {  // an idle thread will take it
      wake_.notify_one();
    } else if (live_ < max_threads_) {
      ++live_;
      try {
        threads_.emplace_back([this] { worker(); });
      } catch (const std::system_error&) {
        // The system has no thread to give: the job waits for a busy one,
        // or, with none running, is handed back to run on the caller's
        // thread rather than wait for ever.
        --live_;
        if (live_ == 0) {
          queue_.pop_back();
          return false;
        }
      }
    }
    return true;
  }

  // Lets the queued jobs finish, then joins every thread.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
        threads.insert(threads.end(), std::make_move_iterator(retired_.begin()),
                       std::make_move_iterator(retired_.end()));
        retired_.clear();
      }
      if (threads.empty()) break;
      for (auto& t : threads) t.join();
      threads.clear();
    }
  }

  std::size_t live() const {
    std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  void worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_guarded(job, "blocking task");
        job = nullptr;  // destroy captures outside the lock
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // idle too long: retire
    }
    --live_;
    // Hand our own std::thread to the retired list; it is joined by the next
    // `post` or by `shutdown`. After this the thread only leaves the function,
    // so joining it while holding the lock cannot deadlock.
    auto self = std::this_thread::get_id();
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == self; });
    if (it != threads_.end()) {
      retired_.push_back(std::move(*it));
      threads_.erase(it);
    }
  }

  const std::size_t max_threads_;
  const std::chrono::seconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct TimerHandle::State {
  std::atomic<bool> cancelled{false};
  std::function<void()> fn;
  std::unique_ptr<asio::steady_timer> timer;
  Duration period{};  // zero: one-shot
  std::mutex mutex;   // guards `timer` rescheduling against cancel
};

void TimerHandle::cancel() {
  if (!state_) return;
  state_->cancelled.store(true);
  std::lock_guard lock(state_->mutex);
  if (state_->timer) state_->timer->cancel();
}

bool TimerHandle::cancelled() const { return state_ && state_->cancelled.load(); }

struct Runtime::Impl {
  RuntimeOptions options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::unique_ptr<BlockingPool> blocking;
  std::unique_ptr<BlockingPool> streams;

  std::mutex mutex;  // guards `shut_down` and `timers`
  bool shut_down = false;
  std::set<std::shared_ptr<TimerHandle::State>> timers;

  void arm(const std::shared_ptr<TimerHandle::State>& state) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->cancelled.load() && state->timer) {
        state->timer->async_wait([this, state](const asio::error_code& ec) { fired(state, ec); });
        return;
      }
    }
    forget(state);
  }

  void fired(const std::shared_ptr<TimerHandle::State>& state, const asio::error_code& ec) {
    if (ec || state->cancelled.load()) return forget(state);
    run_guarded(state->fn, "timer");
    if (state->period == Duration::zero()) return forget(state);
    {
      std::lock_guard lock(state->mutex);
      // From the planned expiry, so runs keep their rhythm; skip missed ticks.
      auto next = state->timer->expiry() + state->period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + state->period;
      state->timer->expires_at(next);
    }
    arm(state);
  }

  // The timer is done: drop it now, so that no asio object outlives the
  // io_context even when a handle is kept longer than the runtime.
  void forget(const std::shared_ptr<TimerHandle::State>& state) {
    {
      std::lock_guard lock(state->mutex);
      state->timer.reset();
      state->fn = nullptr;
    }
    std::lock_guard lock(mutex);
    timers.erase(state);
  }

  TimerHandle start_timer(Duration first, Duration period, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    state->period = period;
    {
      std::lock_guard lock(mutex);
      if (shut_down) {
        state->cancelled.store(true);
        return TimerHandle(state);
      }
      state->fn = std::move(fn);
      state->timer = std::make_unique<asio::steady_timer>(io, first);
      timers.insert(state);
    }
    arm(state);
    return TimerHandle(state);
  }
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  auto& o = impl_->options = options;
  if (o.worker_threads == 0) o.worker_threads = std::max(2u, std::thread::hardware_concurrency());
  if (o.max_blocking_threads == 0) o.max_blocking_threads = kDefaultMaxBlockingThreads;
  if (o.max_stream_threads == 0) o.max_stream_threads = kDefaultMaxStreamThreads;
  if (o.blocking_idle_timeout.count() <= 0) o.blocking_idle_timeout = std::chrono::seconds(10);
  impl_->blocking = std::make_unique<BlockingPool>(o.max_blocking_threads, o.blocking_idle_timeout);
  impl_->streams = std::make_unique<BlockingPool>(o.max_stream_threads, o.blocking_idle_timeout);
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  try {
    for (std::size_t i = 0; i < o.worker_threads; ++i)
      impl_->workers.emplace_back([io = &impl_->io] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            detail::report_task_exception("task", std::current_exception());
          }
        }
      });
  } catch (const std::system_error& e) {
    // The threads already started end and are joined before the error
    // leaves: a joinable thread destroyed here would end the process.
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->workers.clear();
    throw StartFailure(std::string("the async runtime cannot start its threads: ") + e.code().message());
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::post_task(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->shut_down) return false;
  }
  asio::post(impl_->io, [fn = std::move(fn)] { run_guarded(fn, "task"); });
  return true;
}

void Runtime::spawn(std::function<void()> fn) { post_task(std::move(fn)); }

bool Runtime::post_blocking(std::function<void()> fn) { return impl_->blocking->post(std::move(fn)); }

void Runtime::spawn_stream(std::function<void()> fn) {
  if (!impl_->streams->post(fn)) run_guarded(fn, "stream task");  // shut down: run here, like spawn_blocking
}

TimerHandle Runtime::run_after(Duration delay, std::function<void()> fn) {
  return impl_->start_timer(delay, Duration::zero(), std::move(fn));
}

TimerHandle Runtime::run_every(Duration period, std::function<void()> fn) {
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
  return impl_->start_timer(period, period, std::move(fn));
}

void Runtime::shutdown() {
  std::set<std::shared_ptr<TimerHandle::State>> timers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
    timers = impl_->timers;
  }
  for (auto& state : timers) TimerHandle(state).cancel();
  // Blocking work first: it may still post tasks, which are then dropped.
  impl_->streams->shutdown();
  impl_->blocking->shutdown();
  impl_->work.reset();  // io.run() returns once the queued tasks are done
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shut_down;
}

std::size_t Runtime::worker_threads() const { return impl_->options.worker_threads; }
std::size_t Runtime::max_blocking_threads() const { return impl_->options.max_blocking_threads; }
std::size_t Runtime::blocking_threads() const { return impl_->blocking->live(); }
std::size_t Runtime::max_stream_threads() const { return impl_->options.max_stream_threads; }
std::size_t Runtime::stream_threads() const { return impl_->streams->live(); }

Runtime& shared() {
  static Runtime* instance = new Runtime();  // never destroyed: see the header
  return *instance;
}

}  // namespace runtime
