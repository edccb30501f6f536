// Another process holding an exclusive flock on a file (created 0600 when
// missing) or a folder, as a second program downloading into it would, until the object
// goes: then the child ends and the lock with it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace test_support {

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& file) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    // A folder is held as a run holds its work folder: open for reading.
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(file, ec);
    child_ = ::fork();
    if (child_ == 0) {
      // Only calls that are safe after a fork of a threaded process.
      ::close(ready[0]);
      ::close(release[1]);
      // Nothing else of the parent's: an earlier holder's end of its pipe
      // kept here would keep that one from ever being let go.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != ready[1] && fd != release[0]) ::close(fd);
      const int fd = folder ? ::open(file.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      (void)!::write(ready[1], locked ? "y" : "n", 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    locked_ = child_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool locked() const { return locked_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace test_support
