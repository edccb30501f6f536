#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>

namespace platform {
namespace {

constexpr std::string_view kTempSuffix = ".velmora-tmp";

// "<pid>-<n>" right before `end` in `name`.
bool has_pid_counter_before(std::string_view name, std::size_t end) {
  std::size_t i = end;
  auto digits_back = [&] {
    const std::size_t stop = i;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    return i < stop;
  };
  if (!digits_back() || i == 0 || name[i - 1] != '-') return false;
  --i;
  if (!digits_back() || i == 0 || name[i - 1] != '.') return false;
  return i > 1;  // a name before the dot
}

}  // namespace

bool is_atomic_temp_name(std::string_view name) {
  if (name.size() > kTempSuffix.size() && name.substr(name.size() - kTempSuffix.size()) == kTempSuffix)
    return name.front() == '.' && has_pid_counter_before(name, name.size() - kTempSuffix.size());
  constexpr std::string_view kOld = ".tmp";
  return name.size() > kOld.size() && name.substr(name.size() - kOld.size()) == kOld &&
         has_pid_counter_before(name, name.size() - kOld.size());
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds min_age,
                                    const std::function<bool(std::string_view)>& ours) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !ours(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - changed < min_age) continue;  // may be a write in progress
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

std::optional<WriteFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                    FileMode mode) {
  return FileReplacer(path, mode).replace(text);
}

FileReplacer::FileReplacer(const std::filesystem::path& path, FileMode mode)
    : path_(path), mode_(mode), temp_stem_((path.parent_path() / ("." + path.filename().string() + ".")).string()) {}

std::optional<WriteFailure> FileReplacer::replace(std::string_view text) {
  static std::atomic<unsigned> counter{0};
  // "<stem><pid>-<n><suffix>", formatted without building paths.
  char number[32];
  temp_.assign(temp_stem_);
  auto put = [&](auto value) {
    const auto end = std::to_chars(number, number + sizeof number, value).ptr;
    temp_.append(number, static_cast<std::size_t>(end - number));
  };
  put(static_cast<long>(::getpid()));
  temp_ += '-';
  put(counter++);
  temp_ += kTempSuffix;
  const char* temp = temp_.c_str();
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_.bits);
  if (fd < 0) return WriteFailure{"write", errno};
  auto fail = [&](const char* step, int error) {
    ::close(fd);
    ::unlink(temp);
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
  if (mode_.exact && ::fchmod(fd, mode_.bits) != 0) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("flush", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp);
    return WriteFailure{"write", error};
  }
  const int renamed = mode_.no_replace
                          ? ::renameat2(AT_FDCWD, temp, AT_FDCWD, path_.c_str(), RENAME_NOREPLACE)
                          : ::rename(temp, path_.c_str());
  if (renamed != 0) {
    const int error = errno;
    ::unlink(temp);
    return WriteFailure{"replace", error};
  }
  return std::nullopt;
}

}  // namespace platform
