/*
 * Sweeps a folder for entries that ended runs left behind, and counts what it takes. Each sweep
 * walks one folder through `each_entry`, which hands every name to a callback; the name's form
 * decides whether it goes to `take_left_folder` or `take_temp_file`. Folders are judged by a lock:
 * `open_left_folder` takes it without waiting, and the descriptor it returns carries that lock
 * through the age checks until `remove_left_folder` or the caller closes it. Temporary files hold
 * no lock, so the pid in their name and their age decide.
 */
#include "platform/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <system_error>

#include "platform/created_files.h"
#include "platform/work_folder.h"

namespace platform {
namespace {

constexpr std::string_view kWorkMark = ".velmora-";
constexpr std::string_view kPartMark = ".velmora-part";
constexpr std::string_view kTempMark = ".velmora-tmp";
constexpr std::chrono::seconds kEmptyFolderGrace{60};
constexpr std::chrono::hours kTempFileLimit{1};

bool six_letters_or_digits(std::string_view tail) {
  if (tail.size() != 6) return false;
  for (char c : tail)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Nanoseconds are dropped, so an age can read up to a second too high. A time in the future gives
// a negative age, which is below every limit here.
std::chrono::system_clock::duration age_of(const struct stat& st) {
  return std::chrono::system_clock::now() -
         std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

bool is_empty_folder(int fd) {
  // Opening "." gives a separate open file description: listing it does not move `fd`'s read
  // position, and closing it does not release the lock held through `fd`.
  const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return false;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// The pid in ".<hint>.<pid>-<n>.velmora-tmp", or 0.
pid_t temp_file_pid(std::string_view name) {
  if (name.size() <= kTempMark.size() + 1 || name.front() != '.' || !name.ends_with(kTempMark)) return 0;
  // Parsed from the end, since the hint may itself hold dots, dashes and digits. For
  // ".a.42-7.velmora-tmp" `i` starts at 7, stops at 6 before the "7", steps over the dash and
  // stops at 3, so the pid is the two characters "42".
  std::size_t i = name.size() - kTempMark.size();
  auto digits_back = [&] {
    const std::size_t stop = i;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    return i < stop;
  };
  if (!digits_back() || i == 0 || name[i - 1] != '-') return 0;
  const std::size_t counter_start = i;
  --i;
  if (!digits_back() || i == 0 || name[i - 1] != '.') return 0;
  const std::string pid(name.substr(i, counter_start - 1 - i));
  // Nine digits fit a 32-bit pid_t and keep `std::stol` from throwing out of range.
  if (pid.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(pid));
}

// Calls `visit(dir_fd, name)` for every entry of `folder`; sums its answers.
std::size_t each_entry(const std::filesystem::path& folder,
                       const std::function<std::size_t(int, const char*)>& visit) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // `closedir` closes the descriptor given to `fdopendir`, so the listing gets a duplicate and
  // `fd` stays open for the visitor's calls relative to the folder.
  const int list_fd = ::dup(fd);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(fd);
    return 0;
  }
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    count += visit(fd, entry->d_name);
  }
  ::closedir(dir);
  ::close(fd);
  return count;
}

// A left folder that may go now: not empty, or empty for a minute. When
// `keep_resumable`, a part that a retry can continue stays for
// `kPartKeptFor` after its last change.
std::size_t take_left_folder(int parent_fd, const char* name, bool keep_resumable) {
  const int fd = open_left_folder(parent_fd, name);
  if (fd < 0) return 0;
  struct stat st {};
  // Reached with the lock held. A folder that cannot be examined is kept.
  bool keep = ::fstat(fd, &st) != 0 || (is_empty_folder(fd) && age_of(st) < kEmptyFolderGrace);
  if (!keep && keep_resumable) {
    struct stat part {};
    const std::string part_name(kResumablePartName);
    // The age is that of the part file, not of the folder: one changed 6 days ago stays, one
    // changed 8 days ago goes. Without a regular file of this name the folder goes at once.
    if (::fstatat(fd, part_name.c_str(), &part, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(part.st_mode) &&
        age_of(part) < kPartKeptFor)
      keep = true;
  }
  if (keep) {
    ::close(fd);
    return 0;
  }
  remove_left_folder(parent_fd, name, fd);
  return 1;
}

std::size_t take_temp_file(int parent_fd, const char* name) {
  const pid_t pid = temp_file_pid(name);
  // Zero stands for a name of another form, and also for a literal pid 0, which `kill` would take
  // as the caller's process group.
  if (pid <= 0) return 0;
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return 0;
  // A live writer's (this process's among them) is being written now,
  // unless it is older than any write takes.
  if (age_of(st) < kTempFileLimit && (pid == ::getpid() || !process_gone(pid))) return 0;
  return ::unlinkat(parent_fd, name, 0) == 0 ? 1 : 0;
}

}  // namespace

bool is_temp_folder_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) && six_letters_or_digits(name.substr(prefix.size()));
}

bool is_work_folder_name(std::string_view name) {
  // At least 17 characters: the dot, one of the name, the nine of the mark and six at the end.
  if (name.size() < 1 + 1 + kWorkMark.size() + 6 || name.front() != '.') return false;
  const std::string_view head = name.substr(0, name.size() - 6);
  return head.ends_with(kWorkMark) && six_letters_or_digits(name.substr(name.size() - 6));
}

bool is_part_folder_name(std::string_view name) {
  return name.size() > 1 + kPartMark.size() && name.front() == '.' && name.ends_with(kPartMark);
}

int open_left_folder(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Checks are made on the open descriptor, so renaming the entry meanwhile cannot change what was
  // checked. LOCK_NB makes a folder in use fail at once instead of stalling the sweep.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != kPrivateFolderMode ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void remove_left_folder(int parent_fd, const char* name, int fd) {
  remove_folder_contents(fd);
  // The name may have passed to another folder since `fd` was opened, so device and inode must
  // match before it is unlinked. `fd` is closed last, keeping the lock until the name is dealt
  // with.
  struct stat held {}, named {};
  if (::fstat(fd, &held) == 0 && ::fstatat(parent_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    ::unlinkat(parent_fd, name, AT_REMOVEDIR);
  ::close(fd);
}

// Signal 0 delivers nothing and just tests the pid. EPERM means the process exists under another
// user, so it counts as alive.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::size_t sweep_work_leftovers(const std::filesystem::path& folder) {
  return each_entry(folder, [](int fd, const char* name) -> std::size_t {
    const std::string_view n = name;
    if (is_work_folder_name(n)) return take_left_folder(fd, name, /*keep_resumable=*/false);
    if (is_part_folder_name(n)) return take_left_folder(fd, name, /*keep_resumable=*/true);
    return take_temp_file(fd, name);
  });
}

std::size_t sweep_temp_leftovers(const std::filesystem::path& folder,
                                 std::initializer_list<std::string_view> prefixes) {
  return each_entry(folder, [&](int fd, const char* name) -> std::size_t {
    for (std::string_view prefix : prefixes)
      if (is_temp_folder_name(name, prefix)) return take_left_folder(fd, name, /*keep_resumable=*/false);
    return 0;
  });
}

std::size_t sweep_temp_files(const std::filesystem::path& folder) {
  return each_entry(folder, [](int fd, const char* name) { return take_temp_file(fd, name); });
}

std::size_t sweep_temp_folder() {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return 0;
  return sweep_temp_leftovers(tmp, {kCookieCopyMark, kRunFileMark, kCookieImportMark, kThumbnailMark, kInputListMark});
}

}  // namespace platform
