#include "platform/work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/atomic_file.h"
#include "platform/leftovers.h"
#include "platform/run_folders.h"
#include "platform/system.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The hint keeps the folder's name short whatever the target's name is,
// and its end (the extension) tells a reader what the folder is for.
constexpr std::size_t kHintBytes = 64;

std::string folder_prefix(const fs::path& target) {
  return "." + name_hint(target.filename().string(), kHintBytes) + ".velmora-";
}

std::string errno_text(int error) { return std::strerror(error); }

// Opens a folder without following a link at its name and checks that it
// is this user's alone; takes its lock. `made`: we have just made it, and
// its mode is set on the descriptor (mkdtemp and mkdir ask for 0700 and
// the umask can only narrow it), never by its name, which another user may
// have taken meanwhile in a folder they can write. The descriptor, or -1
// with `why`.
int open_own_folder(const fs::path& path, bool made, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP || errno == ENOTDIR ? "it is not a folder" : errno_text(errno);
    return -1;
  }
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  if (ours && made && (st.st_mode & 07777) != kPrivateFolderMode) {
    ::fchmod(fd, kPrivateFolderMode);
    st.st_mode = (st.st_mode & ~07777) | kPrivateFolderMode;
  }
  if (!ours || (st.st_mode & 07777) != kPrivateFolderMode) {
    why = "it is not a folder of this user's alone";
    ::close(fd);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = std::string(kFolderInUseText);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void remove_folder_contents(int dir_fd) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0 || errno != EISDIR) continue;
    const int sub = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      remove_folder_contents(sub);
      ::close(sub);
    }
    ::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(dir);
}


mode_t user_file_mode() { return kUserFileMode & ~static_cast<mode_t>(current_umask()); }

runtime::Result<WorkFolder> WorkFolder::beside(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = folder_prefix(target);
  clear_left_run_folders(folder, prefix);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (folder / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return runtime::Err(errno_text(errno));
    std::string why;
    const int fd = open_own_folder(tmpl, /*made=*/true, why);
    if (fd >= 0) return WorkFolder(fs::path(tmpl), fd, /*keep=*/false);
    // Taken between the mkdtemp and the open (another run clearing): the
    // next name.
  }
  return runtime::Err("could not keep a private folder in " + folder.string());
}

runtime::Result<WorkFolder> WorkFolder::in_temporary_folder(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  sweep_temp_leftovers(base, {prefix});
  return in_folder(base, prefix);
}

runtime::Result<WorkFolder> WorkFolder::in_folder(const fs::path& base, std::string_view prefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return runtime::Err(errno_text(errno));
    std::string why;
    const int fd = open_own_folder(tmpl, /*made=*/true, why);
    if (fd >= 0) return WorkFolder(fs::path(tmpl), fd, /*keep=*/false);
  }
  return runtime::Err("could not keep a private folder in " + base.string());
}

runtime::Result<WorkFolder> WorkFolder::for_resume(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const fs::path path = folder / (folder_prefix(target) + "part");
  const bool made = ::mkdir(path.c_str(), kPrivateFolderMode) == 0;
  if (!made && errno != EEXIST) return runtime::Err(errno_text(errno));
  std::string why;
  const int fd = open_own_folder(path, made, why);
  if (fd < 0) return runtime::Err("the folder for the partial download " + path.string() + " cannot be used: " + why);
  return WorkFolder(path, fd, /*keep=*/true);
}

fs::path WorkFolder::held() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

std::error_code WorkFolder::write_file(std::string_view name, std::string_view bytes) const {
  return write_new_file_at(fd_, std::string(name), bytes);
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), keep_(other.keep_) {
  other.path_.clear();
  other.fd_ = -1;
}

void WorkFolder::remove_if_empty() const {
  // The name goes only while it is still this folder (another user may
  // have renamed ours away and put theirs there).
  struct stat held {}, named {};
  if (fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    ::rmdir(path_.c_str());
}

WorkFolder::~WorkFolder() {
  if (fd_ < 0) return;
  if (!keep_) {
    remove_folder_contents(fd_);
    remove_if_empty();
  }
  ::close(fd_);
}

runtime::Result<void> WorkFolder::put_in_place(std::string_view name, const fs::path& target, Placement how) const {
  const std::string inside(name);
  const int fd = ::openat(fd_, inside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return runtime::Err(std::string(kNothingWrittenText));
    if (errno == ELOOP) return runtime::Err(inside + " is not a file this program wrote");
    return runtime::Err(os_error_text(errno));
  }
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
  const bool empty = ours && st.st_size == 0;
  const bool moded = ours && ::fchmod(fd, how.mode) == 0;
  const int mode_error = errno;
  ::close(fd);
  if (!ours) return runtime::Err(inside + " is not a file this program wrote");
  if (empty && !how.allow_empty) return runtime::Err(std::string(kNothingWrittenText));
  if (!moded) return runtime::Err(os_error_text(mode_error));
  const unsigned flags = how.replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(fd_, inside.c_str(), AT_FDCWD, target.c_str(), flags) != 0) return runtime::Err(os_error_text(errno));
  return {};
}

}  // namespace platform
