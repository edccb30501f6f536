#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), st(other.st), error(other.error), not_regular(other.not_regular) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    st = other.st;
    error = other.error;
    not_regular = other.not_regular;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd >= 0) ::close(fd);
}

RegularFile open_regular_file(const std::filesystem::path& path) {
  RegularFile file;
  if (path.empty()) {
    file.error = ENOENT;
    return file;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    file.error = errno;
    return file;
  }
  if (::fstat(fd, &file.st) != 0) {
    file.error = errno;
    ::close(fd);
    return file;
  }
  if (!S_ISREG(file.st.st_mode)) {
    if (S_ISDIR(file.st.st_mode))
      file.error = EISDIR;
    else
      file.not_regular = true;
    ::close(fd);
    return file;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.fd = fd;
  return file;
}

bool is_special_file(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace platform
