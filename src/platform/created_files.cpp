#include "platform/created_files.h"

#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/path_judge.h"
#include "platform/regular_file.h"

namespace platform {
namespace {

std::error_code os_error(int error) { return {error, std::generic_category()}; }

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::error_code make_folders(const std::filesystem::path& folder, mode_t mode) {
  // Up from `folder` to the first part that exists, then down again making
  // each missing one, so every folder made here gets `mode`.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty();) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return os_error(errno);
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    // Made meanwhile by another thread or process: fine when a folder.
    if (errno == EEXIST && is_folder(*it)) continue;
    return os_error(errno == EEXIST ? ENOTDIR : errno);
  }
  return {};
}

bool make_private_again(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return false;
  return ::fchmod(fd, st.st_mode & 07700) == 0;
}

bool make_private_again(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool changed = make_private_again(fd);
  ::close(fd);
  return changed;
}

namespace {

enum class Entry { File, Folder, FolderAbove };

// Why another user could change the entry at `p` (links followed), or none.
std::optional<std::string> why_changeable(const std::filesystem::path& p, Entry entry) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return p.string() + " cannot be examined: " + std::strerror(errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return p.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 022) == 0) return std::nullopt;
  // Only the owner of an entry renames or removes it in a sticky folder.
  if (entry == Entry::FolderAbove && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return std::nullopt;
  return p.string() + ((st.st_mode & 002) ? " may be written by every user" : " may be written by its group");
}

// The entry and every folder above it up to `top` (or "/").
std::optional<std::string> why_path_changeable(const std::filesystem::path& path, Entry entry,
                                               const std::filesystem::path& top) {
  if (auto why = why_changeable(path, entry)) return why;
  const std::filesystem::path last = top.lexically_normal();
  for (std::filesystem::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (auto why = why_changeable(folder, Entry::FolderAbove)) return why;
    if (folder.lexically_normal() == last || folder == folder.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

bool only_user_can_change(const std::filesystem::path& program, const std::filesystem::path& top) {
  return !why_path_changeable(program, Entry::File, top);
}

namespace {

// The judge's verdict as a reason, or none when `path` passed.
std::optional<std::string> reason_of(const JudgedPath& judged, const std::filesystem::path& path) {
  if (judged.refusal) return judged.refusal;
  if (judged.error != 0) return path.string() + " cannot be examined: " + std::strerror(judged.error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> why_others_can_change(const std::filesystem::path& file) {
  return reason_of(judge_path(file), file);
}

std::optional<std::string> why_others_can_change_folder(const std::filesystem::path& folder) {
  const JudgedPath judged = judge_path(folder, JudgedKind::Folder);
  if (auto why = reason_of(judged, folder)) return why;
  // The entries are listed through the folder judged, and each library
  // (links followed, judged all the way) must pass as a file.
  const int list_fd = ::openat(judged.entry.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    const int error = errno;
    if (list_fd >= 0) ::close(list_fd);
    return folder.string() + " cannot be read: " + std::strerror(error);
  }
  std::optional<std::string> why;
  while (const dirent* entry = ::readdir(dir)) {
    // The loader takes libraries by their names ("libfoo.so", "libfoo.so.1").
    const std::string name = entry->d_name;
    if (name.find(".so") == std::string::npos) continue;
    struct stat st {};
    if (::fstatat(judged.entry.fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    why = why_others_can_change(folder / name);
    if (why) break;
  }
  ::closedir(dir);
  return why;
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_new_file_at(AT_FDCWD, path, bytes, mode);
}

std::error_code write_new_file_at(int dir, const std::filesystem::path& name, std::string_view bytes, mode_t mode) {
  RegularFile file = open_regular_file_for_write_at(dir, name, O_CREAT | O_TRUNC, mode);
  if (!file) return os_error(file.not_regular ? EINVAL : file.error);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    done += static_cast<std::size_t>(n);
  }
  // A close can report a write the file system could not finish.
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

std::FILE* open_new_stream(const std::filesystem::path& path, mode_t mode) {
  RegularFile file = open_regular_file_for_write(path, O_CREAT | O_TRUNC, mode);
  if (!file) {
    errno = file.not_regular ? EINVAL : file.error;
    return nullptr;
  }
  std::FILE* stream = ::fdopen(file.fd, "wb");
  if (stream) file.fd = -1;  // the stream owns it now
  return stream;
}

}  // namespace platform
