/*
 * Runs each attempt as a blocking job, sleeps until one wins, none is left running or `limit`
 * passes, then cancels the shared token and gives stragglers `grace` to end.
 */
#include "runtime/race.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/runtime.h"

namespace runtime {

int first_to_succeed(std::vector<Attempt> attempts, std::chrono::milliseconds limit,
                     std::chrono::milliseconds grace) {
  struct Race {
    std::mutex m;
    std::condition_variable cv;
    std::size_t finished = 0;
    int winner = -1;
  };
  // On the heap and owned by the jobs too: one that outlasts `grace` still locks this mutex after
  // the function has returned.
  auto race = std::make_shared<Race>();
  CancelSource abandon;
  const std::size_t n = attempts.size();
  for (std::size_t i = 0; i < n; ++i) {
    (void)spawn_blocking([race, i, attempt = std::move(attempts[i]), token = abandon.token()] {
      bool ok = false;
      if (!token.cancelled()) {
        try {
          ok = attempt(token);
        } catch (...) {
          ok = false;
        }
      }
      std::lock_guard lock(race->m);
      ++race->finished;
      if (ok && race->winner < 0) race->winner = static_cast<int>(i);
      race->cv.notify_all();
    });
  }
  int winner = -1;
  {
    std::unique_lock lock(race->m);
    race->cv.wait_for(lock, limit, [&] { return race->winner >= 0 || race->finished == n; });
    // Taken before the cancel, so an attempt that succeeds during `grace` no longer changes the
    // answer: -1 stays -1.
    winner = race->winner;
  }
  abandon.cancel();
  std::unique_lock lock(race->m);
  race->cv.wait_for(lock, grace, [&] { return race->finished == n; });
  return winner;
}

}  // namespace runtime
