#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/race.h"

using namespace std::chrono_literals;

namespace {

// An attempt that answers `answer` after `delay`, or false as soon as it is
// cancelled. An attempt cancelled before it started is never run at all.
enum State { NotRun, Running, Cancelled, Finished };

runtime::Attempt probe(std::shared_ptr<std::atomic<State>> state, bool answer, std::chrono::milliseconds delay) {
  return [state, answer, delay](const runtime::CancelToken& cancel) {
    *state = Running;
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
      if (cancel.cancelled()) {
        *state = Cancelled;
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    *state = Finished;
    return answer;
  };
}

}  // namespace

TEST(FirstToSucceed, WinnersLosersAndTheLimit) {
  struct Case {
    const char* name;
    bool answer[2];
    std::chrono::milliseconds delay[2];
    std::chrono::milliseconds limit;
    int winner;
    bool second_cancelled;
  };
  const Case cases[] = {
      {"the quick success wins and the slow one is cancelled", {true, true}, {0ms, 60s}, 30s, 0, true},
      {"a quick failure does not end the race", {false, true}, {0ms, 50ms}, 30s, 1, false},
      {"every attempt failing is no winner", {false, false}, {10ms, 20ms}, 30s, -1, false},
      {"the limit passing is no winner, and stops what still runs", {true, true}, {60s, 60s}, 100ms, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<std::atomic<State>>(NotRun), b = std::make_shared<std::atomic<State>>(NotRun);
    const int winner = runtime::first_to_succeed({probe(a, c.answer[0], c.delay[0]), probe(b, c.answer[1], c.delay[1])},
                                                 c.limit, 10s);
    EXPECT_EQ(winner, c.winner);
    // Nothing is left running when the race returns; the slow second attempt
    // was stopped (or never started) rather than run out.
    EXPECT_NE(a->load(), Running);
    EXPECT_NE(b->load(), Running);
    if (c.second_cancelled) EXPECT_NE(b->load(), Finished);
    else EXPECT_EQ(b->load(), Finished);
  }
}

TEST(FirstToSucceed, AnAttemptThatThrowsIsAFailure) {
  const int winner = runtime::first_to_succeed(
      {[](const runtime::CancelToken&) -> bool { throw std::runtime_error("boom"); },
       [](const runtime::CancelToken&) { return true; }},
      5s);
  EXPECT_EQ(winner, 1);
}
