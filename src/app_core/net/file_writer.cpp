#include "app_core/net/file_writer.h"

#include <unistd.h>

#include <cerrno>

namespace app_core::net {
namespace {

constexpr std::size_t kBatchesInFlight = 4;

}  // namespace

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool pwrite_all(int fd, const char* data, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return true;
}

BackgroundWriter::BackgroundWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() { finish(); }

bool BackgroundWriter::push(std::string batch) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.size() < kBatchesInFlight || error_; });
  if (error_) return false;
  queue_.push_back(std::move(batch));
  ready_.notify_one();
  return true;
}

bool BackgroundWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      closed_ = true;
      ready_.notify_one();
    }
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return error_ == 0;
}

int BackgroundWriter::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void BackgroundWriter::run() {
  for (;;) {
    std::string batch;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
    }
    if (!write_all(fd_, batch.data(), batch.size())) {
      std::lock_guard lock(mutex_);
      error_ = errno ? errno : EIO;
      queue_.clear();
      room_.notify_all();
      return;
    }
  }
}

}  // namespace app_core::net
