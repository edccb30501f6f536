// One-shot results: a value that is set once and read by any number of waiters.
//
// `OneShot<T>` is a cheap, copyable handle to one shared slot. The first
// `set` wins and wakes every waiter; later sets are ignored and return false.
// It serves as the promise/future pair of the runtime (`spawn_blocking`
// returns one) and as the reply channel of commands and scheme requests.
//
//   runtime::OneShot<int> answer;
//   runtime::spawn([answer]() mutable { answer.set(42); });
//   if (auto v = answer.wait_for(std::chrono::seconds(5))) use(*v);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace runtime {

template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Stores the value and wakes the waiters. False when a value was set before.
  bool set(T value) {
    // A reference of our own: a waiter may drop the last other handle as soon
    // as it sees the value, while this call still notifies.
    std::shared_ptr<State> state = state_;
    std::vector<std::function<void(const T&)>> callbacks;
    {
      std::lock_guard lock(state->mutex);
      if (state->value) return false;
      state->value.emplace(std::move(value));
      callbacks.swap(state->callbacks);
    }
    state->ready.notify_all();
    for (auto& callback : callbacks) callback(*state->value);
    return true;
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // Blocks until the value is set.
  T wait() const {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value.has_value(); });
    return *state_->value;
  }

  // The value, or nothing when `timeout` passes first.
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value(); }))
      return std::nullopt;
    return *state_->value;
  }

  // The value when set, without waiting.
  std::optional<T> try_get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Runs `callback` with the value once it is set: at once on this thread when
  // it already is, else on the thread that sets it. Keep it short.
  void on_set(std::function<void(const T&)> callback) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->value) {
        state_->callbacks.push_back(std::move(callback));
        return;
      }
    }
    callback(*state_->value);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    std::vector<std::function<void(const T&)>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace runtime
