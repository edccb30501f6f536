#include "runtime/lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

using test_support::eventually;

// Jobs that hold until the gate opens, like transfers against a host that
// stalls.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

}  // namespace

TEST(Lane, HoldsAtMostItsLimitAndStartsTheRestInOrder) {
  runtime::Runtime rt;
  runtime::Lane lane(rt, 3);
  Gate gate;
  std::mutex mutex;
  std::vector<int> started;
  std::atomic<int> finished{0};
  for (int i = 0; i < 40; ++i)
    lane.submit([&, i] {
      {
        std::lock_guard lock(mutex);
        started.push_back(i);
      }
      gate.wait();
      ++finished;
    });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return started.size() == 3;
  }));
  EXPECT_EQ(lane.running(), 3u);
  EXPECT_EQ(lane.queued(), 37u);
  // The held jobs take three blocking threads, not forty: other work runs.
  EXPECT_LE(rt.blocking_threads(), 4u);
  EXPECT_EQ(rt.spawn_blocking([] { return 7; }).wait_for(10s), 7);

  gate.release();
  ASSERT_TRUE(eventually([&] { return finished.load() == 40; }));
  ASSERT_TRUE(eventually([&] { return lane.running() == 0; }));
}

// Queued jobs start in the order they came. With one running at a time the
// order is seen exactly (with more, jobs that start together may record
// themselves in any order).
TEST(Lane, QueuedJobsStartInTheOrderTheyCame) {
  runtime::Runtime rt;
  runtime::Lane lane(rt, 1);
  Gate gate;
  std::mutex mutex;
  std::vector<int> started;
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i)
    lane.submit([&, i] {
      {
        std::lock_guard lock(mutex);
        started.push_back(i);
      }
      gate.wait();
      ++finished;
    });
  EXPECT_GE(lane.queued(), 19u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return finished.load() == 20; }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(started.size(), 20u);
  for (std::size_t i = 0; i < started.size(); ++i) EXPECT_EQ(started[i], static_cast<int>(i)) << i;
}

TEST(Lane, WithdrawTakesOnlyQueuedJobsWithAMatchingTag) {
  runtime::Runtime rt;
  runtime::Lane lane(rt, 1);
  Gate gate;
  std::atomic<int> ran{0};
  std::vector<std::string> withdrawn;
  std::mutex mutex;
  auto job = [&](std::string tag) {
    lane.submit([&] {
      gate.wait();
      ++ran;
    }, tag, [&, tag] {
      std::lock_guard lock(mutex);
      withdrawn.push_back(tag);
    });
  };
  job("a");  // runs (and holds) at once
  ASSERT_TRUE(eventually([&] { return lane.running() == 1; }));
  job("a");
  job("b");
  job("a");
  // The running "a" is not touched; the two queued ones answer at once.
  EXPECT_EQ(lane.withdraw([](const std::string& tag) { return tag == "a"; }), 2u);
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(lane.queued(), 1u);
  EXPECT_EQ(lane.withdraw([](const std::string& tag) { return tag == "c"; }), 0u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return ran.load() == 2 && lane.running() == 0; }));
}

TEST(Lane, AJobThatThrowsGivesBackItsSlot) {
  runtime::Runtime rt;
  runtime::Lane lane(rt, 1);
  lane.submit([] { throw std::runtime_error("broken job"); });
  std::atomic<bool> next{false};
  lane.submit([&] { next = true; });
  EXPECT_TRUE(eventually([&] { return next.load() && lane.running() == 0; }));
}
