// An advisory lock that separate processes agree on: an exclusive flock(2)
// on a folder (which leaves no lock file behind). Used where two programs rewrite one file (the settings
// file of the windowed face and of the command line), so neither writes over
// a change the other made between its read and its write.
#pragma once

#include <chrono>
#include <filesystem>

#include "runtime/result.h"

namespace platform {

class FileLock {
 public:
  // Takes the lock on the folder `folder` (which must exist), waiting at
  // most `wait`.
  static runtime::Result<FileLock> on_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
