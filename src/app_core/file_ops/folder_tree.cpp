/*
 * Walks folder trees with an explicit stack of frames instead of recursion, and builds measuring,
 * removal and copying on that walk. The cursor holds the path from the root to the current folder;
 * each loop takes the next entry of the top frame, enters it when it is a folder, and goes back to
 * the parent once the frame has no entries left. A new frame starts with no entries, so the loops
 * list a folder right after opening it. In a sweep, two flags per frame carry a subtree's outcome
 * upwards and decide whether its folder is removed. Copying moves two cursors in step, one per
 * tree.
 */
#include "app_core/file_ops/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "runtime/log.h"
#include "platform/regular_file.h"
#include "platform/created_files.h"

namespace app_core::file_ops {
namespace {

// Folders held open at once by one cursor; deeper ancestors are closed and
// reopened through ".." on the way back up.
constexpr std::size_t kMaxOpenFolders = 16;

struct Entry {
  std::string name;
};

FolderId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool contains(const std::vector<FolderId>& ids, const FolderId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Every entry name of the open folder `fd` but "." and ".."; the descriptor
// stays open and ours. 0 or the errno of the listing.
int read_entries(int fd, std::vector<Entry>& out) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
  // on a duplicate. The duplicate shares its read position with `fd`, which is why the stream is
  // rewound before the first read.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(dir);
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      result = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Names are collected in full before the caller acts on them, so entries removed or created
    // afterwards cannot disturb the listing. After a read error the names found so far stay in
    // `out`.
    out.push_back(Entry{e->d_name});
  }
  ::closedir(dir);
  return result;
}

// A position in a folder tree: the folders from the root down to the
// current one, each with the entries still to visit. At most
// kMaxOpenFolders of them hold a descriptor.
class FolderCursor {
 public:
  struct Frame {
    // -1 while the folder is closed to stay within kMaxOpenFolders; leave() opens it again.
    int fd = -1;
    FolderId id{};
    std::string name;  // in the parent folder
    std::vector<Entry> entries;
    std::size_t next = 0;
    // Something below was left in place on purpose, so this folder cannot be removed either.
    bool kept_below = false;
    // Something below could not be listed, examined or removed, so removing this folder is not
    // attempted.
    bool failed_below = false;
  };

  FolderCursor() = default;
  FolderCursor(const FolderCursor&) = delete;
  FolderCursor& operator=(const FolderCursor&) = delete;
  ~FolderCursor() {
    for (auto& f : frames_)
      if (f.fd >= 0) ::close(f.fd);
  }

  // 0 or errno. `follow` lets the root itself be a link to a folder.
  int open_root(const fs::path& path, bool follow) {
    if (!usable_path_text(path.native())) return ENOENT;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    // Opening a link with O_NOFOLLOW can give ELOOP; callers get ENOTDIR for it, the same answer
    // as for a plain file.
    if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
    return push(fd, "");
  }

  Frame& top() { return frames_.back(); }
  Frame& root() { return frames_.front(); }
  std::size_t depth() const { return frames_.size(); }

  // Enters the folder `name` of the current folder, never through a link.
  int enter(const std::string& name) {
    // The top frame has an open descriptor at this point: push() has just stored it, or leave()
    // has reopened it.
    const int fd = ::openat(top().fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
    return push(fd, name);
  }

  // Back to the parent folder. ESTALE when the way up no longer leads to
  // the folder the walk came from (it was moved meanwhile).
  int leave() {
    // Needs a depth of at least 2, as the root has no parent frame; the loops test for depth 1
    // before calling this.
    Frame& parent = frames_[frames_.size() - 2];
    Frame& child = frames_.back();
    if (parent.fd < 0) {
      const int fd = ::openat(child.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno;
      struct stat st {};
      // ".." names whatever folder holds the child now, so its identity is compared with the one
      // recorded on the way down.
      if (::fstat(fd, &st) != 0 || id_of(st) != parent.id) {
        ::close(fd);
        return ESTALE;
      }
      parent.fd = fd;
      // One descriptor is opened here and the child's is closed below, so `open_` stays as it is;
      // the parent becomes the only open frame.
      lowest_open_ = frames_.size() - 2;
    } else {
      --open_;
    }
    ::close(child.fd);
    frames_.pop_back();
    return 0;
  }

 private:
  // Takes over `fd`: it ends up in a frame or is closed on failure.
  int push(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    Frame f;
    f.fd = fd;
    f.id = id_of(st);
    f.name = name;
    frames_.push_back(std::move(f));
    // The open frame nearest the root gives way. On entering a 17th nested folder, `open_` reaches
    // 17, frame 0 is closed, `lowest_open_` becomes 1 and `open_` returns to 16.
    if (++open_ > kMaxOpenFolders) {
      ::close(frames_[lowest_open_].fd);
      frames_[lowest_open_].fd = -1;
      ++lowest_open_;
      --open_;
    }
    return 0;
  }

  std::vector<Frame> frames_;
  std::size_t open_ = 0;
  // Frames from this index to the top are open and those before it are closed; push() and leave()
  // must both keep this true.
  std::size_t lowest_open_ = 0;
};

// Copies one regular file `name` from folder `from` to folder `to`,
// replacing a file (or link) of that name there.
int copy_file_at(int from, int to, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since the caller looked;
  // the fstat below then rejects it with EINVAL.
  const int in = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } in_closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // The old entry is unlinked rather than overwritten, so a link there is replaced and its target
  // stays untouched. A folder of that name makes this fail.
  if (::unlinkat(to, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  const int out = platform::open_regular_file_for_write_at(to, name, O_CREAT | O_EXCL, st.st_mode & 07777).release();
  if (out < 0) return errno;
  Closer out_closer{out};
  bool plain = false;
  for (;;) {
    if (!plain) {
      // Null offsets make the call use and advance both file positions, so a later switch to read
      // and write continues where this stopped.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These errors mean the kernel or file system cannot copy this pair directly; the plain loop
      // takes over for the rest of the file. Other errors end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      plain = true;
    }
    char buf[1 << 16];
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the remainder is offered again: with n = 65536
    // and 40000 accepted, the next call gets 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
  // Closed by hand because a delayed write error may only appear here. Setting fd to -1 keeps the
  // destructor from closing the same number twice.
  if (::close(out) != 0) {
    out_closer.fd = -1;
    return errno;
  }
  out_closer.fd = -1;
  return 0;
}

// Recreates the link `name` of folder `from` in folder `to`.
int copy_link_at(int from, int to, const std::string& name, const struct stat& st) {
  // One byte more than the reported size shows whether the text was cut: a 10-byte target in an
  // 11-byte buffer returns 10 and is complete, while a return of 11 doubles the buffer. A reported
  // size of 0 starts with 256.
  std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (::unlinkat(to, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  if (::symlinkat(target.c_str(), to, name.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat st {};
  if (!usable_path_text(path.native()) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return id_of(st);
}

SweepResult sweep_tree(const fs::path& folder, const std::vector<FolderId>& keep, bool remove) {
  SweepResult result;
  // Keeps the first failure only, and nothing at all while measuring.
  auto note = [&](int err) {
    if (remove && !result.error) result.error = os_error_text(err);
  };
  FolderCursor cursor;
  if (int err = cursor.open_root(folder, false); err != 0) {
    note(err);
    return result;
  }
  const dev_t device = cursor.root().id.first;
  if (contains(keep, cursor.root().id)) {
    result.kept_something = true;
    return result;
  }
  if (int err = read_entries(cursor.top().fd, cursor.top().entries); err != 0) {
    note(err);
    // The names read before the error are still visited, but the folder itself will not be
    // removed.
    cursor.top().failed_below = true;
  }
  bool stopped = false;
  for (;;) {
    auto& f = cursor.top();
    if (f.next == f.entries.size()) {
      if (cursor.depth() == 1) break;
      // leave() drops the frame that `f` refers to, so the name and flags are copied first.
      const std::string name = f.name;
      const bool kept = f.kept_below, failed = f.failed_below;
      if (int err = cursor.leave(); err != 0) {
        note(err);
        stopped = true;
        break;
      }
      auto& parent = cursor.top();
      // A kept subtree and a failed one both leave their folder in place; only a folder with
      // neither flag is removed, through its parent's descriptor.
      if (kept) {
        parent.kept_below = true;
      } else if (failed) {
        parent.failed_below = true;
      } else if (remove && ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(errno);
        parent.failed_below = true;
      }
      continue;
    }
    // The name is moved out because entering a folder may reallocate the frames and leave `f`
    // dangling.
    const std::string name = std::move(f.entries[f.next++].name);
    struct stat st {};
    if (::fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is no failure.
      if (errno != ENOENT) {
        note(errno);
        f.failed_below = true;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device || contains(keep, id_of(st))) {
        f.kept_below = true;  // a mount or a folder of the user's
        continue;
      }
      if (int err = cursor.enter(name); err != 0) {
        if (err != ENOENT) {
          note(err);
          f.failed_below = true;
        }
        continue;
      }
      auto& child = cursor.top();
      // The frame has no entries yet, so the next turn leaves it at once, and the flag keeps this
      // folder and its ancestors from being removed.
      if (child.id != id_of(st)) {
        // Swapped for another folder between the look and the open.
        child.kept_below = true;
        continue;
      }
      if (int err = read_entries(child.fd, child.entries); err != 0) {
        note(err);
        child.failed_below = true;
      }
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!remove) {
      result.bytes += size;
    } else if (::unlinkat(f.fd, name.c_str(), 0) == 0) {
      result.bytes += size;
    } else if (errno != ENOENT) {
      note(errno);
      f.failed_below = true;
    }
  }
  auto& root = cursor.root();
  result.kept_something = root.kept_below;
  // The root has no parent frame, so it is removed by path, and only after a walk that finished
  // with nothing kept or failed directly or further below.
  if (remove && !stopped && !root.kept_below && !root.failed_below && ::rmdir(folder.c_str()) != 0 &&
      errno != ENOENT)
    note(errno);
  return result;
}

std::uint64_t dir_size(const fs::path& folder) { return sweep_tree(folder, {}, false).bytes; }

runtime::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  // The target is created before the source is listed, so its identity is known by the time the
  // walk could meet it inside the source.
  std::error_code ec = platform::make_folders(target);
  if (ec) return runtime::Err(fmt::format("创建目录失败: {}", os_error_text(ec)));
  FolderCursor from, to;
  if (int err = to.open_root(target, true); err != 0)
    return runtime::Err(fmt::format("创建目录失败: {}", os_error_text(err)));
  if (int err = from.open_root(source, true); err != 0)
    return runtime::Err(fmt::format("读取源目录失败: {}", os_error_text(err)));
  const FolderId target_root = to.root().id;
  if (int err = read_entries(from.top().fd, from.top().entries); err != 0)
    return runtime::Err(fmt::format("读取目录项失败: {}", os_error_text(err)));
  for (;;) {
    auto& f = from.top();
    if (f.next == f.entries.size()) {
      if (from.depth() == 1) break;
      if (int err = from.leave(); err != 0)
        return runtime::Err(fmt::format("读取源目录失败: {}", os_error_text(err)));
      if (int err = to.leave(); err != 0)
        return runtime::Err(fmt::format("创建目录失败: {}", os_error_text(err)));
      continue;
    }
    const std::string name = std::move(f.entries[f.next++].name);
    struct stat st {};
    if (::fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return runtime::Err(fmt::format("读取目录项失败: {}", os_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      if (id_of(st) == target_root) continue;  // the copy itself, inside its source
      // An existing folder is merged into. A link of that name is refused even if it leads to a
      // folder, as the check does not follow links.
      if (::mkdirat(to.top().fd, name.c_str(), 0777) != 0) {
        const int err = errno;
        struct stat existing {};
        if (err != EEXIST || ::fstatat(to.top().fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(existing.st_mode))
          return runtime::Err(fmt::format("创建目录失败: {}", os_error_text(err)));
      }
      // Both cursors enter the same name and later leave together, so their depths match at the
      // start of each turn.
      if (int err = to.enter(name); err != 0)
        return runtime::Err(fmt::format("创建目录失败: {}", os_error_text(err)));
      if (int err = from.enter(name); err != 0)
        return runtime::Err(fmt::format("读取源目录失败: {}", os_error_text(err)));
      if (int err = read_entries(from.top().fd, from.top().entries); err != 0)
        return runtime::Err(fmt::format("读取目录项失败: {}", os_error_text(err)));
      continue;
    }
    int err = 0;
    if (S_ISLNK(st.st_mode)) {
      err = copy_link_at(f.fd, to.top().fd, name, st);
    } else if (S_ISREG(st.st_mode)) {
      err = copy_file_at(f.fd, to.top().fd, name);
    } else {
      logging::warn(kFileOpsTarget, "[FileOps] Not copying {}: {}", logging::quoted(name),
                    "not a regular file");
      continue;
    }
    if (err != 0) return runtime::Err(fmt::format("复制文件失败: {}", os_error_text(err)));
  }
  return {};
}

runtime::Result<void> remove_folder_tree(const fs::path& folder) {
  auto swept = sweep_tree(folder, {}, true);
  if (swept.error) return runtime::Err(*swept.error);
  return {};
}

}  // namespace app_core::file_ops
