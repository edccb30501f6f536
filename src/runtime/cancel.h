// Cancellation tokens.
//
// A `CancelSource` owns the right to cancel; the `CancelToken`s it hands out
// observe it. Child processes, downloads and long loops poll `cancelled()` or
// register a callback that runs once, on the cancelling thread (or at once,
// when the token is already cancelled at registration).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace runtime {

namespace detail {
struct CancelState;
}

class CancelToken;

// Keeps a callback registered while alive; unregisters on destruction.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> s, std::uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;

  bool cancelled() const;
  // Runs `fn` once when cancellation is requested. The callback must be short
  // and must not block: it runs on the thread that calls `cancel()`.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();
  CancelToken token() const { return CancelToken(state_); }
  // Idempotent; callbacks run on this thread, the first time only.
  void cancel();
  bool cancelled() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace runtime
