/*
 * Polls for an exclusive flock on a folder's descriptor and ties the lock to one move-only object
 * owning that descriptor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace platform {

runtime::Result<FileLock> FileLock::on_folder(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return runtime::Err("cannot open " + path.string() + " to lock it: " + std::strerror(errno));
  // Owned from here on, so the error returns below close the descriptor too.
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return runtime::Err("cannot lock " + path.string() + ": " + std::strerror(errno));
    // Checked after a try, so a `wait` of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline)
      return runtime::Err("timed out waiting for the lock on " + path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  // The moved-from object keeps -1, so its destructor closes nothing.
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

}  // namespace platform
