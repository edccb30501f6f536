// The async runtime: a task pool, a blocking pool and timers.
//
// Commands, scheme handlers, listeners and servers run as short tasks on the
// task pool (one thread per hardware thread, at least 2). A task there never
// blocks. Work that blocks (FFmpeg runs, recognition, hashing, folder scans,
// waiting on another program, a transfer) goes to the blocking pool, whose
// threads are started on demand up to a large bound and retire when idle, so
// a blocked task never starves the task pool or another command.
//
// Rules that keep the pools live:
// - a task never waits for another task of its own pool (a blocking job does
//   its blocking work inline instead of spawning and waiting);
// - streams that last for minutes (the video proxy, the media server,
//   downloads) run on the stream pool (`spawn_stream`), whose threads are
//   bounded on their own, so a paused stream holds no blocking thread.
//
// `shared()` is the process-wide runtime, created on first use. The
// command-line face builds a `Runtime` of its own. `shutdown()` stops the
// timers, lets queued work finish and joins every thread. After it, `spawn`
// and timers drop their work, while `spawn_blocking` and `block_on` run the
// function on the calling thread so that no waiter is left hanging.
//
// A task must not let an exception escape: one that does is reported on
// standard error and swallowed (`spawn`, timers), turned into the error side of
// a `Result` (`spawn_blocking` of a function returning `Result<T>`), or ends the
// program (`spawn_blocking` of any other function, whose waiters would
// otherwise hang).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "runtime/oneshot.h"
#include "runtime/result.h"

namespace runtime {

using Duration = std::chrono::steady_clock::duration;

// Cancels a one-shot or periodic timer. Dropping the handle leaves the timer
// running; `cancel` guarantees the callback does not start afterwards (a run
// already in progress finishes).
class TimerHandle {
 public:
  TimerHandle() = default;
  void cancel();
  bool cancelled() const;

 private:
  friend class Runtime;
  struct State;
  explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Thrown by the Runtime's constructor when the system gives it no thread
// (a limit on threads or on memory); the threads it had started are ended
// and joined first.
class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RuntimeOptions {
  std::size_t worker_threads = 0;     // 0: hardware threads, at least 2
  std::size_t max_blocking_threads = 0;  // 0: kDefaultMaxBlockingThreads
  std::chrono::seconds blocking_idle_timeout{0};  // 0: 10 s (both pools)
  std::size_t max_stream_threads = 0;  // 0: kDefaultMaxStreamThreads
};

inline constexpr std::size_t kDefaultMaxBlockingThreads = 512;
inline constexpr std::size_t kDefaultMaxStreamThreads = 256;

namespace detail {
// Reports an exception that must end the program, and ends it: a thread
// that could not be started (the system has none to give) with exit code 1,
// anything else with std::terminate.
[[noreturn]] void end_for_exception(const char* where, std::exception_ptr error) noexcept;
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, std::string>> : std::true_type {};
// The value type a function's `OneShot` carries; `void` becomes std::monostate.
template <class F>
using TaskValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                     std::invoke_result_t<F&>>;
void report_task_exception(const char* where, std::exception_ptr error) noexcept;
}  // namespace detail

// The number of the next task of the process, from 1. Blocking jobs and
// guarded command bodies draw from the same count.
std::uint64_t next_task_number();

// How a task that broke instead of answering is reported: "task <n> panicked
// with message <quoted what>", or "task <n> panicked" when nothing says why
// (`what` null).
std::string panicked_text(std::uint64_t task, const char* what);
// `panicked_text` of task `task` for the exception `error` (its `what()`, or
// none for an exception that is not a std::exception).
std::string broken_task_text(std::uint64_t task, std::exception_ptr error);

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shuts down
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on the task pool.
  void spawn(std::function<void()> fn);

  // Runs `fn` on the blocking pool; the one-shot receives its value.
  template <class F>
  OneShot<detail::TaskValue<F>> spawn_blocking(F fn);

  // Runs `fn` on the stream pool: a long transfer that may sit for minutes
  // waiting on a peer. When every stream thread is busy the work queues.
  void spawn_stream(std::function<void()> fn);

  // Runs `fn` on the task pool and waits for its value on this thread.
  template <class F>
  detail::TaskValue<F> block_on(F fn);

  // Runs `fn` once on the task pool after `delay`.
  TimerHandle run_after(Duration delay, std::function<void()> fn);
  // Runs `fn` on the task pool every `period`, first after one period, until
  // cancelled. Runs never overlap; a late run does not cause a burst.
  TimerHandle run_every(Duration period, std::function<void()> fn);

  // Stops the timers, runs the queued work to its end and joins every thread.
  // Idempotent. Must not be called from one of this runtime's threads.
  void shutdown();
  bool is_shut_down() const;

  std::size_t worker_threads() const;
  std::size_t max_blocking_threads() const;
  // Blocking threads alive now (for tests and diagnostics).
  std::size_t blocking_threads() const;
  std::size_t max_stream_threads() const;
  std::size_t stream_threads() const;

 private:
  struct Impl;
  // False when the runtime is shut down and the work was not queued.
  bool post_task(std::function<void()> fn);
  bool post_blocking(std::function<void()> fn);
  template <class F, class V>
  static std::function<void()> fill(F fn, OneShot<V> out);
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, created on first use and never destroyed (its
// threads end with the process unless `shared().shutdown()` is called).
Runtime& shared();

// Shorthands for the shared runtime.
inline void spawn(std::function<void()> fn) { shared().spawn(std::move(fn)); }
template <class F>
auto spawn_blocking(F fn) {
  return shared().spawn_blocking(std::move(fn));
}
inline void spawn_stream(std::function<void()> fn) { shared().spawn_stream(std::move(fn)); }
inline TimerHandle run_after(Duration delay, std::function<void()> fn) {
  return shared().run_after(delay, std::move(fn));
}
inline TimerHandle run_every(Duration period, std::function<void()> fn) {
  return shared().run_every(period, std::move(fn));
}

// ---- template definitions ----

template <class F, class V>
std::function<void()> Runtime::fill(F fn, OneShot<V> out) {
  return [fn = std::move(fn), out, task = next_task_number()]() mutable {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        out.set(std::monostate{});
      } else {
        out.set(fn());
      }
    } catch (...) {
      if constexpr (detail::IsResult<V>::value) {
        out.set(Err(broken_task_text(task, std::current_exception())));
      } else {
        detail::end_for_exception("blocking task", std::current_exception());
      }
    }
  };
}

template <class F>
OneShot<detail::TaskValue<F>> Runtime::spawn_blocking(F fn) {
  OneShot<detail::TaskValue<F>> out;
  auto job = fill(std::move(fn), out);
  if (!post_blocking(job)) job();
  return out;
}

template <class F>
detail::TaskValue<F> Runtime::block_on(F fn) {
  OneShot<detail::TaskValue<F>> out;
  auto job = fill(std::move(fn), out);
  if (!post_task(job)) job();
  return out.wait();
}

}  // namespace runtime
