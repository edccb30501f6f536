// A value behind a read-write lock.
//
// Shared state that many tasks read and a few write (token maps, launch
// arguments) lives in an `RwLock<T>`: readers run side by side, a writer runs
// alone. The value is only reachable inside the callbacks, so no reference
// escapes the lock by accident.
//
//   runtime::RwLock<std::map<std::string, std::string>> urls;
//   urls.write([&](auto& m) { m[token] = url; });
//   auto found = urls.read([&](const auto& m) { return m.count(token) > 0; });
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace runtime {

template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
  }

  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  // A copy of the value, taken under the read lock.
  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace runtime
