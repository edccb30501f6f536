/*
 * Checks a value that can be set once and waited for, and a lock that lends its value to
 * callbacks. The one-thread tests pin down what each call answers before and after the value
 * arrives. The threaded ones use a latch or a second thread to force the overlap they are about,
 * and join their threads before the locals those threads use go away.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/rwlock.h"

using namespace std::chrono_literals;

TEST(OneShot, FirstSetWinsAndLaterSetsAreIgnored) {
  runtime::OneShot<int> shot;
  EXPECT_FALSE(shot.is_set());
  EXPECT_FALSE(shot.try_get());
  EXPECT_TRUE(shot.set(1));
  EXPECT_FALSE(shot.set(2));
  EXPECT_EQ(shot.wait(), 1);
  EXPECT_EQ(shot.wait_for(0ms), 1);
  EXPECT_EQ(shot.try_get(), 1);
}

TEST(OneShot, WaitForTimesOutWithoutValue) {
  runtime::OneShot<std::string> shot;
  EXPECT_EQ(shot.wait_for(20ms), std::nullopt);
}

TEST(OneShot, ExactlyOneOfManyRacingSettersWins) {
  runtime::OneShot<int> shot;
  std::atomic<int> winners{0};
  std::latch go(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Holds all eight threads until the last has started, so the calls to set really compete.
      go.arrive_and_wait();
      if (shot.set(i)) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(shot.is_set());
}

TEST(OneShot, WaiterOnAnotherThreadIsWoken) {
  runtime::OneShot<int> shot;
  // The thread sets its own copy, so the wait below succeeds only because copies share one state.
  std::thread setter([shot]() mutable { shot.set(7); });
  EXPECT_EQ(shot.wait_for(10s), 7);
  setter.join();
}

TEST(OneShot, OnSetCallbacksRunOnceBeforeAndAfterTheValue) {
  runtime::OneShot<int> shot;
  std::vector<int> seen;
  shot.on_set([&](const int& v) { seen.push_back(v); });
  shot.set(3);
  shot.set(4);
  shot.on_set([&](const int& v) { seen.push_back(v * 10); });  // already set: runs at once
  EXPECT_EQ(seen, (std::vector<int>{3, 30}));
}

TEST(RwLock, ReadersShareWritersExclude) {
  runtime::RwLock<int> value(0);
  // Two readers inside the lock at the same time: each waits for the other.
  std::latch both_inside(2);
  auto reader = [&] {
    // If readers shut each other out, the first would wait here forever and the test would hang.
    value.read([&](const int&) { both_inside.arrive_and_wait(); });
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();

  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) value.write([](int& v) { ++v; });
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(value.snapshot(), 4000);
}
