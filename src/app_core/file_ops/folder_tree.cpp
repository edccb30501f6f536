#include "app_core/file_ops/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "runtime/log.h"

namespace app_core::file_ops {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// The folders on the walk's current path, to cut link loops.
struct Ancestors {
  std::vector<FileId> ids;
  bool contains(const struct stat& st) const {
    for (const auto& id : ids)
      if (id.first == st.st_dev && id.second == st.st_ino) return true;
    return false;
  }
};

class DirHandle {
 public:
  explicit DirHandle(const fs::path& path) : dir_(::opendir(path.c_str())) {
    if (!dir_) error_ = errno;
  }
  ~DirHandle() {
    if (dir_) ::closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  bool ok() const { return dir_ != nullptr; }
  int error() const { return error_; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; nullptr at the end (or on error,
  // then `error()` is set).
  const dirent* next() {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) {
        error_ = errno;
        return nullptr;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      return e;
    }
  }

 private:
  DIR* dir_;
  int error_ = 0;
};

std::uint64_t dir_size_walk(const fs::path& folder, Ancestors& ancestors) {
  struct stat self {};
  if (::stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode) || ancestors.contains(self))
    return 0;
  DirHandle dir(folder);
  if (!dir.ok()) return 0;
  ancestors.ids.emplace_back(self.st_dev, self.st_ino);
  std::uint64_t total = 0;
  while (const dirent* e = dir.next()) {
    struct stat st {};
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += dir_size_walk(folder / e->d_name, ancestors);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::fstatat(dir.fd(), e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
        total += dir_size_walk(folder / e->d_name, ancestors);
        continue;
      }
    }
    total += static_cast<std::uint64_t>(st.st_size);
  }
  ancestors.ids.pop_back();
  return total;
}

runtime::Result<void> copy_walk(const fs::path& source, const fs::path& target,
                                Ancestors& ancestors) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return runtime::Err(fmt::format("创建目录失败: {}", os_error_text(ec)));
  DirHandle dir(source);
  if (!dir.ok()) return runtime::Err(fmt::format("读取源目录失败: {}", os_error_text(dir.error())));
  struct stat self {};
  if (::fstat(dir.fd(), &self) == 0) ancestors.ids.emplace_back(self.st_dev, self.st_ino);
  for (;;) {
    const dirent* e = dir.next();
    if (!e) {
      if (dir.error() != 0)
        return runtime::Err(fmt::format("读取目录项失败: {}", os_error_text(dir.error())));
      break;
    }
    const fs::path from = source / e->d_name;
    const fs::path to = target / e->d_name;
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (ancestors.contains(st)) {
        logging::warn(kFileOpsTarget, "[FileOps] Skipping link loop: {}", path_text(from));
        continue;
      }
      if (auto r = copy_walk(from, to, ancestors); !r) return r;
      continue;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return runtime::Err(fmt::format("复制文件失败: {}", os_error_text(ec)));
  }
  ancestors.ids.pop_back();
  return {};
}

// Removes everything inside the open folder `fd`, never following a link.
int remove_contents(int fd) {
  DIR* raw = ::fdopendir(fd);
  if (!raw) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int result = 0;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(raw);
    if (!e) {
      if (errno != 0) result = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(::dirfd(raw), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && result == 0) result = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(::dirfd(raw), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (result == 0) result = errno;
        continue;
      }
      if (int err = remove_contents(child); err != 0 && result == 0) result = err;
      if (::unlinkat(::dirfd(raw), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
          result == 0)
        result = errno;
    } else if (::unlinkat(::dirfd(raw), name.c_str(), 0) != 0 && errno != ENOENT &&
               result == 0) {
      result = errno;
    }
  }
  ::closedir(raw);
  return result;
}

}  // namespace

std::uint64_t dir_size(const fs::path& folder) {
  if (!usable_path_text(folder.native())) return 0;
  Ancestors ancestors;
  return dir_size_walk(folder, ancestors);
}

runtime::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  Ancestors ancestors;
  return copy_walk(source, target, ancestors);
}

runtime::Result<void> remove_folder_tree(const fs::path& folder) {
  if (!usable_path_text(folder.native())) return runtime::Err(os_error_text(ENOENT));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return runtime::Err(os_error_text(errno == ELOOP ? ENOTDIR : errno));
  // Whatever could be removed is gone even when something else failed.
  const int err = remove_contents(fd);
  if (err != 0) return runtime::Err(os_error_text(err));
  if (::rmdir(folder.c_str()) != 0) return runtime::Err(os_error_text(errno));
  return {};
}

}  // namespace app_core::file_ops
