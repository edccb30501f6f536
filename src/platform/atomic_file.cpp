#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace platform {

std::optional<WriteFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                    FileMode mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.bits);
  if (fd < 0) return WriteFailure{"write", errno};
  auto fail = [&](const char* step, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return WriteFailure{step, error};
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (mode.exact && ::fchmod(fd, mode.bits) != 0) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("flush", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return WriteFailure{"write", error};
  }
  const int renamed = mode.no_replace
                          ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                          : ::rename(temp.c_str(), path.c_str());
  if (renamed != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return WriteFailure{"replace", error};
  }
  return std::nullopt;
}

}  // namespace platform
