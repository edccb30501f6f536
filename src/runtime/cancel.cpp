#include "runtime/cancel.h"

#include <map>
#include <mutex>
#include <vector>

namespace runtime {
namespace detail {

struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    CancelRegistration dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  if (state_ && id_ != 0) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
  }
}

bool CancelToken::cancelled() const {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();  // already cancelled: run now, outside the lock
  return {};
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

void CancelSource::cancel() {
  std::map<std::uint64_t, std::function<void()>> to_run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    to_run.swap(state_->callbacks);
  }
  for (auto& [id, fn] : to_run) fn();
}

bool CancelSource::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

}  // namespace runtime
