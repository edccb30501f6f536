// A shared value behind its own lock, with the mark a lock gets when a task
// ends abnormally while holding it.
//
// C++ mutexes have no such mark, so the guard sets it: a guard destroyed
// while an exception unwinds through its holder (more exceptions in flight
// than when it was taken) marks the cell poisoned for the rest of the run.
// Every later `lock()` answers the text below instead of the value, so no
// command goes on with a value a failed task may have left half-changed.
//
//   auto held = state.output_paths.lock();
//   if (!held) return runtime::Err(held.error());
//   (*held)->push_back(path);
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/result.h"

namespace app_core::screen_capture {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Cell {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!cell_) return;
      if (std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
      cell_->mutex_.unlock();
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    friend class Cell;
    explicit Guard(Cell* cell) : cell_(cell), exceptions_(std::uncaught_exceptions()) {}
    Cell* cell_;
    int exceptions_;
  };

  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // The held lock, or `kPoisonedLock` (the lock released again) when a
  // holder failed inside.
  runtime::Result<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return runtime::Err(std::string(kPoisonedLock));
    }
    return Guard(this);
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace app_core::screen_capture
