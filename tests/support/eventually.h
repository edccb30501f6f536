// Waiting in a test for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// True once `condition` holds, checked every 10 ms for at most `limit` (and
// once more at the end).
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace test_support
