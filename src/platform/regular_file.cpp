/*
 * Opens a path without waiting, judges the open descriptor by fstat, and hands it on in a
 * move-only owner or reports why not. Both open routes end in keep_if_regular, which alone fills
 * in `fd`; the whole-file reader builds on the read route. An object whose `fd` is still -1
 * converts to false, and its `error` or `not_regular` gives the reason.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

// The source is left with -1, so its destructor does not close the descriptor that moved here.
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

int RegularFile::release() {
  // errno is set just on the failure path; a successful release leaves it as it was.
  if (fd < 0) errno = not_regular ? EINVAL : error;
  return std::exchange(fd, -1);
}

RegularFile::~RegularFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

// `fd` (opened with O_NONBLOCK) kept when it is a regular file, in blocking
// mode again; closed otherwise, with the reason in the answer.
RegularFile keep_if_regular(int fd) {
  RegularFile file;
  if (::fstat(fd, &file.st) != 0) {
    // Saved before close, which may overwrite errno.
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
  // Set last: the early returns above have closed the descriptor, and storing it sooner would make
  // the destructor close that number again.
  file.fd = fd;
  return file;
}

}  // namespace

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
  return keep_if_regular(fd);
}

RegularFile open_regular_file_for_write_at(int dir, const std::filesystem::path& name, int flags, mode_t mode) {
  RegularFile file;
  if (name.empty()) {
    file.error = ENOENT;
    return file;
  }
  // The access modes are values, not separate bits: O_WRONLY (1) with O_RDWR (2) would give 3,
  // which is neither. So O_WRONLY is added unless the caller asked for O_RDWR.
  const int access = (flags & O_ACCMODE) == O_RDWR ? 0 : O_WRONLY;
  const int fd = ::openat(dir, name.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | flags, mode);
  if (fd < 0) {
    // A FIFO that nobody reads answers ENXIO to a write open that does not wait.
    if (errno == ENXIO)
      file.not_regular = true;
    else
      file.error = errno;
    return file;
  }
  return keep_if_regular(fd);
}

RegularFile open_regular_file_for_write(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_regular_file_for_write_at(AT_FDCWD, path, flags, mode);
}

bool is_special_file(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace platform

namespace platform {

WholeFile read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  WholeFile out;
  RegularFile file = open_regular_file(path);
  if (!file) {
    out.error = file.error;
    out.not_regular = file.not_regular;
    return out;
  }
  // An early refusal, before any read. The size may be stale or 0 (as under /proc), so the loop
  // counts the bytes it really gets. With max_bytes 10, a file of 10 bytes passes both checks and
  // one of 11 is refused.
  if (static_cast<std::size_t>(file.st.st_size) > max_bytes) {
    out.too_large = true;
    return out;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    if (out.bytes.size() > max_bytes) {  // grew while we read
      out.too_large = true;
      out.bytes.clear();
      return out;
    }
  }
  return out;
}

}  // namespace platform
