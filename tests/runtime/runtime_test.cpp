// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Waits until `done()` holds, polling; false after a generous time-out.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(Runtime, TasksRunSideBySideOnSeveralThreads) {
  runtime::Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.worker_threads(), 2u);
  // Each task waits for the other: both finish only if they run at once.
  std::latch both(2);
  std::mutex mutex;
  std::set<std::thread::id> ids;
  runtime::OneShot<bool> a, b;
  for (auto* done : {&a, &b})
    rt.spawn([&, done]() mutable {
      {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      both.arrive_and_wait();
      done->set(true);
    });
  EXPECT_TRUE(a.wait_for(30s));
  EXPECT_TRUE(b.wait_for(30s));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, SharedRuntimeHasAtLeastTwoWorkers) {
  EXPECT_GE(runtime::shared().worker_threads(), 2u);
  EXPECT_EQ(runtime::spawn_blocking([] { return 5; }).wait_for(30s), 5);
  runtime::OneShot<int> ran;
  runtime::spawn([ran]() mutable { ran.set(1); });
  EXPECT_EQ(ran.wait_for(30s), 1);
}

TEST(Runtime, BlockedBlockingWorkDoesNotStarveTasks) {
  runtime::Runtime rt({.worker_threads = 2});
  constexpr int kBlocked = 6;  // more than the task pool has threads
  std::latch all_running(kBlocked);
  runtime::OneShot<bool> release;
  std::vector<runtime::OneShot<std::monostate>> jobs;
  for (int i = 0; i < kBlocked; ++i)
    jobs.push_back(rt.spawn_blocking([&, release] {
      all_running.count_down();
      release.wait();
    }));
  // Every blocking job runs at once, on threads of its own.
  all_running.wait();
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(kBlocked));

  // While they block, the task pool still runs tasks and timers.
  runtime::OneShot<bool> task_ran, timer_ran;
  rt.spawn([task_ran]() mutable { task_ran.set(true); });
  rt.run_after(1ms, [timer_ran]() mutable { timer_ran.set(true); });
  EXPECT_TRUE(task_ran.wait_for(30s));
  EXPECT_TRUE(timer_ran.wait_for(30s));

  release.set(true);
  for (auto& job : jobs) EXPECT_TRUE(job.wait_for(30s));
}

TEST(Runtime, BlockingPoolIsBoundedAndQueuesTheRest) {
  runtime::Runtime rt({.worker_threads = 2, .max_blocking_threads = 2});
  runtime::OneShot<bool> release;
  std::atomic<int> started{0};
  auto job = [&, release] {
    ++started;
    release.wait();
    return started.load();
  };
  auto first = rt.spawn_blocking(job);
  auto second = rt.spawn_blocking(job);
  auto third = rt.spawn_blocking(job);
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  EXPECT_FALSE(third.wait_for(50ms));  // no third thread
  EXPECT_LE(rt.blocking_threads(), 2u);
  release.set(true);
  EXPECT_TRUE(first.wait_for(30s));
  EXPECT_TRUE(second.wait_for(30s));
  EXPECT_EQ(third.wait_for(30s), 3);
}

TEST(Runtime, BlockingPoolGrowsFarAndStreamsHaveAPoolOfTheirOwn) {
  runtime::Runtime rt({.worker_threads = 2, .max_stream_threads = 3});
  EXPECT_GE(rt.max_blocking_threads(), 512u);
  // 300 blocking jobs run at once, none waits in the queue.
  constexpr int kBlocked = 300;
  std::latch all_running(kBlocked);
  runtime::OneShot<bool> release;
  std::vector<runtime::OneShot<std::monostate>> jobs;
  for (int i = 0; i < kBlocked; ++i)
    jobs.push_back(rt.spawn_blocking([&, release] {
      all_running.count_down();
      release.wait();
    }));
  all_running.wait();
  // Streams run beside them, bounded on their own: the fourth waits for a
  // free stream thread, not for the blocking pool.
  std::atomic<int> streaming{0};
  runtime::OneShot<bool> end_streams;
  for (int i = 0; i < 4; ++i)
    rt.spawn_stream([&, end_streams] {
      ++streaming;
      end_streams.wait();
    });
  ASSERT_TRUE(eventually([&] { return streaming == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(streaming.load(), 3);
  EXPECT_EQ(rt.stream_threads(), 3u);
  end_streams.set(true);
  EXPECT_TRUE(eventually([&] { return streaming == 4; }));
  release.set(true);
  for (auto& job : jobs) EXPECT_TRUE(job.wait_for(30s));
}

TEST(Runtime, IdleBlockingThreadsRetire) {
  runtime::Runtime rt({.worker_threads = 2, .blocking_idle_timeout = 1s});
  EXPECT_TRUE(rt.spawn_blocking([] {}).wait_for(30s));
  EXPECT_TRUE(eventually([&] { return rt.blocking_threads() == 0; }));
  // A new job after retirement starts a thread again.
  EXPECT_EQ(rt.spawn_blocking([] { return 9; }).wait_for(30s), 9);
}

TEST(Runtime, SpawnBlockingCarriesValuesAndErrors) {
  runtime::Runtime rt;
  EXPECT_EQ(rt.spawn_blocking([] { return std::string("done"); }).wait(), "done");
  EXPECT_EQ(rt.spawn_blocking([] {}).wait(), std::monostate{});
  EXPECT_EQ(rt.block_on([] { return 11; }), 11);
}

// A function answering a Result reports a throw as a panic of its numbered
// task, in the words the command dispatch uses for a broken body.
TEST(Runtime, AThrowInAResultJobIsAPanicOfItsTask) {
  runtime::Runtime rt;
  struct Case {
    const char* name;
    std::function<runtime::Result<int>()> job;
    std::string tail;  // what follows "task <n>"
  } cases[] = {
      {"standard exception", []() -> runtime::Result<int> { throw std::runtime_error("boom"); },
       R"( panicked with message "boom")"},
      {"quotes and a line feed are escaped", []() -> runtime::Result<int> { throw std::runtime_error("a \"b\"\n"); },
       R"( panicked with message "a \"b\"\n")"},
      {"no message", []() -> runtime::Result<int> { throw 3; }, " panicked"},
  };
  std::set<std::string> numbers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool blocking : {true, false}) {
      auto failed = blocking ? rt.spawn_blocking(c.job).wait() : rt.block_on(c.job);
      ASSERT_FALSE(failed);
      const std::string& text = failed.error();
      ASSERT_EQ(text.rfind("task ", 0), 0u) << text;
      const std::size_t end = text.find_first_not_of("0123456789", 5);
      ASSERT_NE(end, 5u) << text;
      EXPECT_EQ(text.substr(end), c.tail);
      numbers.insert(text.substr(5, end - 5));
    }
  }
  EXPECT_EQ(numbers.size(), 6u);  // every job has a number of its own
}

TEST(Runtime, ThrowingTaskDoesNotKillItsWorker) {
  runtime::Runtime rt({.worker_threads = 2});
  for (int i = 0; i < 4; ++i) rt.spawn([] { throw std::runtime_error("task error (expected in this test)"); });
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) rt.spawn([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 8; }));
}

TEST(Runtime, TimerFiresAfterItsDelay) {
  runtime::Runtime rt;
  auto start = std::chrono::steady_clock::now();
  runtime::OneShot<std::chrono::steady_clock::time_point> fired;
  rt.run_after(30ms, [fired]() mutable { fired.set(std::chrono::steady_clock::now()); });
  auto at = fired.wait_for(30s);
  ASSERT_TRUE(at);
  EXPECT_GE(*at - start, 30ms);
}

TEST(Runtime, CancelledTimerNeverRuns) {
  runtime::Runtime rt;
  std::atomic<bool> ran{false};
  auto timer = rt.run_after(20ms, [&] { ran = true; });
  timer.cancel();
  EXPECT_TRUE(timer.cancelled());
  // A later timer on the same clock: once it fires, the first one's time has passed.
  runtime::OneShot<bool> later;
  rt.run_after(200ms, [later]() mutable { later.set(true); });
  EXPECT_TRUE(later.wait_for(30s));
  EXPECT_FALSE(ran);
}

TEST(Runtime, PeriodicTimerRepeatsUntilCancelled) {
  runtime::Runtime rt;
  std::atomic<int> count{0};
  runtime::OneShot<runtime::TimerHandle> handle;
  runtime::OneShot<bool> third;
  auto timer = rt.run_every(5ms, [&, third]() mutable {
    if (++count == 3) {
      handle.wait().cancel();  // cancel from inside the callback
      third.set(true);
    }
  });
  handle.set(timer);
  ASSERT_TRUE(third.wait_for(30s));
  runtime::OneShot<bool> later;
  rt.run_after(100ms, [later]() mutable { later.set(true); });
  EXPECT_TRUE(later.wait_for(30s));
  EXPECT_EQ(count, 3);
}

TEST(Runtime, ShutdownFinishesQueuedWorkAndJoins) {
  std::atomic<int> done{0};
  std::atomic<bool> timer_ran{false};
  {
    runtime::Runtime rt({.worker_threads = 2});
    for (int i = 0; i < 20; ++i)
      rt.spawn([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    for (int i = 0; i < 5; ++i)
      (void)rt.spawn_blocking([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    rt.run_after(1h, [&] { timer_ran = true; });  // must not hold up shutdown
    rt.shutdown();
    EXPECT_TRUE(rt.is_shut_down());
    EXPECT_EQ(done, 25);
    EXPECT_EQ(rt.blocking_threads(), 0u);

    // After shutdown: tasks are dropped; blocking work runs on the caller.
    rt.spawn([&] { ++done; });
    auto inline_result = rt.spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_EQ(inline_result.wait_for(0ms), std::this_thread::get_id());
    EXPECT_EQ(rt.block_on([] { return 4; }), 4);
    EXPECT_TRUE(rt.run_after(1ms, [&] { timer_ran = true; }).cancelled());
    rt.shutdown();  // idempotent
  }
  EXPECT_EQ(done, 25);
  EXPECT_FALSE(timer_ran);
}

TEST(Runtime, TimerHandleMayOutliveItsRuntime) {
  runtime::TimerHandle kept;
  {
    runtime::Runtime rt;
    kept = rt.run_every(1h, [] {});
  }
  EXPECT_TRUE(kept.cancelled());
  kept.cancel();  // harmless after the runtime is gone
}
