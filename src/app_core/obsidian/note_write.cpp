#include "app_core/obsidian/note_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "app_core/file_ops/local_fs.h"

namespace app_core::obsidian {
namespace {

using file_ops::os_error_text;

// One lock per target, by the hash of its path.
std::mutex& lock_for(const fs::path& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path.native()) % locks.size()];
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % 36];
  return s;
}

// A temporary file beside `path`, written whole and flushed; its path.
runtime::Result<fs::path> write_temp(const fs::path& path, std::string_view content) {
  for (int attempt = 0;; ++attempt) {
    fs::path temp = path;
    temp += "." + random_suffix() + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return runtime::Err("failed to write temp file: " + os_error_text(errno));
    }
    std::string_view rest = content;
    int error = 0;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
      ::unlink(temp.c_str());
      return runtime::Err("failed to write temp file: " + os_error_text(error));
    }
    return temp;
  }
}

runtime::Result<void> replace_unlocked(const fs::path& path, std::string_view content) {
  auto temp = write_temp(path, content);
  if (!temp) return runtime::Err(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp->c_str());
    return runtime::Err("failed to finalize file: " + os_error_text(error));
  }
  return {};
}

}  // namespace

runtime::Result<void> write_file_atomic(const fs::path& path, std::string_view content) {
  std::lock_guard lock(lock_for(path));
  return replace_unlocked(path, content);
}

runtime::Result<bool> create_file_exclusive(const fs::path& path, std::string_view content) {
  std::lock_guard lock(lock_for(path));
  auto temp = write_temp(path, content);
  if (!temp) return runtime::Err(temp.error());
  // Takes the name only when it is free, also against other processes.
  if (::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int error = errno;
    ::unlink(temp->c_str());
    if (error == EEXIST) return false;
    return runtime::Err("failed to finalize file: " + os_error_text(error));
  }
  return true;
}

runtime::Result<bool> write_file_if_changed(const fs::path& path, std::string_view content) {
  std::lock_guard lock(lock_for(path));
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    auto existing = file_ops::read_whole_file(path, content.size() + 1);
    if (existing && *existing == content) return false;
  }
  if (auto written = replace_unlocked(path, content); !written) return runtime::Err(written.error());
  return true;
}

}  // namespace app_core::obsidian
