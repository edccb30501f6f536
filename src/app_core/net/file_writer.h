// Writing downloaded bytes to a file: whole writes, and a writer thread that
// takes batches so receiving and writing overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace app_core::net {

// Writes all of `data` at the file position (or at `offset` with pwrite);
// false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t n);
bool pwrite_all(int fd, const char* data, std::size_t n, std::uint64_t offset);

// Writes batches at the file position on a thread of its own. At most four
// batches wait; `push` blocks when the disk falls behind, so memory stays
// bounded.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(int fd);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // False once a write has failed (`error()` has the errno).
  bool push(std::string batch);
  // Waits for every batch; false when one failed.
  bool finish();
  int error() const;

 private:
  void run();
  int fd_;
  mutable std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace app_core::net
