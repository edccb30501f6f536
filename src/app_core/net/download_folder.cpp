#include "app_core/net/download_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app_core/net/resume.h"
#include "platform/atomic_file.h"
#include "platform/created_files.h"
#include "runtime/log.h"

namespace app_core::net {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "app_core::network";
constexpr std::size_t kMaxValidatorBytes = 1024;

// `path` opened for reading when it is a regular file of this user's that
// no one else may write, with one link; never through a link, never
// waiting on a FIFO. -1 otherwise.
int open_own_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool same_file(int fd, const fs::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The first bytes of the open file, or empty.
std::string read_small(int fd) {
  std::string out(kMaxValidatorBytes, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

runtime::Result<DownloadFolder> download_folder_beside(const fs::path& target) {
  auto stable = platform::WorkFolder::for_resume(target);
  if (stable) return DownloadFolder{std::move(*stable), true};
  if (stable.error().ends_with(platform::kFolderInUseText)) return runtime::Err(std::string(kDownloadInProgress));
  logging::warn(kTarget, "[Download] no resume for {}: {}", target.string(), stable.error());
  auto fresh = platform::WorkFolder::beside(target);
  if (!fresh) return runtime::Err(fresh.error());
  return DownloadFolder{std::move(*fresh), false};
}

void adopt_earlier_part(const fs::path& target, const DownloadFolder& folder) {
  if (!folder.resumable) return;
  const fs::path old_part = platform::partial_path_beside(target);
  const int fd = open_own_file(old_part);
  if (fd < 0) return;
  const fs::path old_validator = platform::partial_path_beside(target, ".part.validator");
  // The name is moved only while it is the file just checked: one swapped
  // in meanwhile goes back where it was.
  if (::renameat2(AT_FDCWD, old_part.c_str(), AT_FDCWD, folder.part().c_str(), RENAME_NOREPLACE) == 0) {
    if (same_file(fd, folder.part())) {
      logging::info(kTarget, "[Download] continuing the part an earlier version left at {}", old_part.string());
      if (const int vfd = open_own_file(old_validator); vfd >= 0) {
        const std::string validator = read_small(vfd);
        if (!validator.empty())
          (void)platform::replace_file_atomically(
              folder.validator(), validator, platform::FileMode{.bits = platform::kPrivateFileMode, .exact = true});
        if (same_file(vfd, old_validator)) ::unlink(old_validator.c_str());
        ::close(vfd);
      }
    } else {
      ::renameat2(AT_FDCWD, folder.part().c_str(), AT_FDCWD, old_part.c_str(), RENAME_NOREPLACE);
    }
  }
  ::close(fd);
}

}  // namespace app_core::net
