/*
 * Opens folders one name at a time relative to a held descriptor, and judges owner and mode on
 * what was opened, so a name swapped afterwards does not change what is used. A walk starts from
 * open_base_folder, which judges nothing, or from "/" in open_unchangeable_folder; the OwnedFolder
 * it yields is the parent for the next step and for the file checks and writes. Refusals travel as
 * texts that name the path, except in replace_file_in, which answers an errno, and is_own_file,
 * which answers false.
 */
#include "platform/owned_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Names that beside `name` stand in for it, after it: ".2" to ".16".
constexpr int kBesideNames = 16;

std::string errno_text(const fs::path& path, int error) { return path.string() + ": " + std::strerror(error); }

// Octal 022 is the write bit of the group and of others: 0755 passes, 0775 and 0777 do not.
bool writable_by_others(const struct stat& st) { return (st.st_mode & 022) != 0; }

std::string writable_reason(const fs::path& shown, const struct stat& st) {
  return shown.string() + ((st.st_mode & 002) ? " may be written by every user" : " may be written by its group");
}

std::string other_owner_reason(const fs::path& shown, const struct stat& st) {
  return shown.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
}

// A folder above the one used: only its owner (this user or root) and, when
// it is sticky, each entry's owner can rename what it holds.
std::optional<std::string> why_not_fixed_above(const struct stat& st, const fs::path& shown) {
  // Root is accepted as well as this user because it can change anything anyway. A root-owned 1777
  // folder such as the usual /tmp passes the next test by its sticky bit; the same folder with
  // 0777 is refused.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return other_owner_reason(shown, st);
  if (writable_by_others(st) && !(st.st_mode & S_ISVTX)) return writable_reason(shown, st);
  return std::nullopt;
}

// A folder others may not add to: this user's or root's, not writable by others.
std::optional<std::string> why_not_closed(const struct stat& st, const fs::path& shown) {
  // Unlike the check for folders above, sticky does not help here: in a 1777 folder anyone can
  // still add entries.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return other_owner_reason(shown, st);
  if (writable_by_others(st)) return writable_reason(shown, st);
  return std::nullopt;
}

// Opens the folder `name` in `dir` without following a link at it. `fd` -1
// and `error` set (a text naming `shown`) when it is missing, a link or no
// folder; `missing` when it does not exist.
struct Opened {
  // Whoever receives an Opened with a descriptor of 0 or more must close it; the callers here wrap
  // it in an OwnedFolder.
  int fd = -1;
  struct stat st {};
  std::string error;
  bool missing = false;
};

Opened open_folder_at(int dir, const std::string& name, const fs::path& shown, bool path_only = false) {
  Opened out;
  const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  out.fd = ::openat(dir, name.c_str(), (path_only ? O_PATH : O_RDONLY) | flags);
  // A folder this user may pass through but not list (root's 0711): still a
  // folder to walk through and open files in.
  if (out.fd < 0 && errno == EACCES && !path_only) out.fd = ::openat(dir, name.c_str(), O_PATH | flags);
  if (out.fd < 0) {
    // Saved first, because the fstatat below may overwrite errno.
    const int error = errno;
    struct stat st {};
    // O_DIRECTORY speaks first for a link ("Not a directory"): name the link.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      out.error = shown.string() + " is a link";
    else if (error == ENOTDIR)
      out.error = shown.string() + " is not a folder";
    else
      out.error = errno_text(shown, error);
    // Taken from the failed open, so a dangling link is not counted as missing and no caller tries
    // to make a folder over it.
    out.missing = error == ENOENT;
    return out;
  }
  // The status comes from the open descriptor and not from the name, so the folder judged is the
  // folder held.
  if (::fstat(out.fd, &out.st) != 0) {
    out.error = errno_text(shown, errno);
    ::close(out.fd);
    out.fd = -1;
  }
  return out;
}

// Keeps a lookup inside its parent: a "/" would pass through folders nobody judged, and ".." would
// leave the parent.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The old descriptor is closed before the new one is taken over, and the source is left at -1 so
// that its destructor closes nothing.
OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OwnedFolder::~OwnedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> why_not_owned_folder(const struct stat& st, const fs::path& shown) {
  // This user's own folder passes whatever its mode; from here on only a folder of root's can
  // still pass.
  if (st.st_uid == ::geteuid()) return std::nullopt;
  return why_not_closed(st, shown);
}

runtime::Result<OwnedFolder> open_base_folder(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be entered but not listed still serves as a starting point for openat.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return runtime::Err(errno_text(path, errno));
  return OwnedFolder(fd, path);
}

runtime::Result<OwnedFolder> open_owned_folder(const OwnedFolder& parent, const std::string& name, Missing missing,
                                               mode_t mode) {
  const fs::path shown = parent / name;
  if (!valid_name(name)) return runtime::Err(errno_text(shown, EINVAL));
  Opened opened = open_folder_at(parent.fd(), name, shown);
  if (opened.missing && missing == Missing::Make) {
    // EEXIST means someone made the name since the first look. It is not trusted for that: the
    // folder is opened again and judged like one found there.
    if (::mkdirat(parent.fd(), name.c_str(), mode) != 0 && errno != EEXIST)
      return runtime::Err(errno_text(shown, errno));
    opened = open_folder_at(parent.fd(), name, shown);
  }
  if (opened.fd < 0) return runtime::Err(opened.error);
  // Wrapped before the judgement, so a refusal closes the descriptor on return.
  OwnedFolder folder(opened.fd, shown);
  if (auto why = why_not_owned_folder(opened.st, shown)) return runtime::Err(*why);
  return folder;
}

runtime::Result<OwnedFolder> own_folder_or_beside(const OwnedFolder& parent, const std::string& name,
                                                  Missing missing) {
  if (!valid_name(name)) return runtime::Err(errno_text(parent / name, EINVAL));
  std::vector<std::string> names = {name};
  for (int n = 2; n <= kBesideNames; ++n) names.push_back(name + "." + std::to_string(n));
  std::string first_reason;
  // Answers the candidate only when it opens as a folder of this user's. The first failure is kept
  // for the final error, since it concerns the name that was really wanted.
  auto ours = [&](const std::string& candidate) -> std::optional<OwnedFolder> {
    const fs::path shown = parent / candidate;
    Opened opened = open_folder_at(parent.fd(), candidate, shown);
    if (opened.fd < 0) {
      if (first_reason.empty()) first_reason = opened.error;
      return std::nullopt;
    }
    OwnedFolder folder(opened.fd, shown);
    if (opened.st.st_uid != ::geteuid()) {
      if (first_reason.empty()) first_reason = other_owner_reason(shown, opened.st);
      return std::nullopt;
    }
    (void)make_private_again(folder.fd());
    return folder;
  };
  // All names are looked at before one is made. If "cache" is another user's and "cache.2" is
  // ours, "cache.2" is answered, and still is once "cache" has gone.
  for (const auto& candidate : names)
    if (auto found = ours(candidate)) return std::move(*found);
  if (missing == Missing::Make) {
    for (const auto& candidate : names) {
      // A taken name moves on to the next candidate; another failure, such as a parent that may
      // not be written, ends the search.
      if (::mkdirat(parent.fd(), candidate.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        return runtime::Err("no folder of this user's at " + (parent / name).string() + ": " +
                            errno_text(parent / candidate, errno));
      }
      // Made now, or meanwhile by another run of this user's: either is ours.
      if (auto found = ours(candidate)) return std::move(*found);
    }
  }
  return runtime::Err("no folder of this user's at " + (parent / name).string() + ": " + first_reason);
}

runtime::Result<OwnedFolder> open_unchangeable_folder(const fs::path& path) {
  std::error_code ec;
  // Links are resolved only here. The walk below refuses a link, so one put in place after this
  // call makes it fail instead of leading elsewhere.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return runtime::Err(path.string() + ": " + ec.message());
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return runtime::Err(errno_text("/", errno));
  OwnedFolder at(fd, "/");
  std::vector<std::string> parts;
  for (const auto& part : real.relative_path()) parts.push_back(part.string());
  struct stat st {};
  if (::fstat(at.fd(), &st) != 0) return runtime::Err(errno_text("/", errno));
  // For the path "/" there are no parts, so the root is itself the folder asked for and gets the
  // stricter check.
  if (auto why = parts.empty() ? why_not_closed(st, "/") : why_not_fixed_above(st, "/")) return runtime::Err(*why);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path shown = at.path() / parts[i];
    Opened opened = open_folder_at(at.fd(), parts[i], shown, /*path_only=*/true);
    if (opened.fd < 0) return runtime::Err(opened.error);
    OwnedFolder next(opened.fd, shown);
    const bool last = i + 1 == parts.size();
    // For "/tmp/x", "/" and "/tmp" are judged as folders above, where sticky is enough, and "x"
    // must be closed to others.
    if (auto why = last ? why_not_closed(opened.st, shown) : why_not_fixed_above(opened.st, shown))
      return runtime::Err(*why);
    // Closes the folder above only after the next one is open, so the walk holds at most two
    // descriptors.
    at = std::move(next);
  }
  return at;
}

// Judges the entry by name and keeps nothing open, so the answer lasts only while others cannot
// rename entries in the folder.
std::optional<std::string> why_others_can_change_file(const OwnedFolder& folder, const std::string& name) {
  const fs::path shown = folder / name;
  if (!valid_name(name)) return errno_text(shown, EINVAL);
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_text(shown, errno);
  if (S_ISLNK(st.st_mode)) return shown.string() + " is a link";
  if (!S_ISREG(st.st_mode)) return shown.string() + " is not a regular file";
  return why_not_closed(st, shown);
}

bool is_own_file(const OwnedFolder& folder, const std::string& name) {
  struct stat st {};
  struct stat dir {};
  if (!folder || !valid_name(name) || ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return false;
  // Write bits for others are tolerated only in this user's folder without execute bits for group
  // and others: a 0664 file passes in a 0700 folder and fails in a 0755 one.
  if (!writable_by_others(st)) return true;
  // Group and others cannot enter a private folder of this user's.
  return ::fstat(folder.fd(), &dir) == 0 && dir.st_uid == ::geteuid() && (dir.st_mode & 011) == 0;
}

bool is_own_file(const fs::path& path) {
  // A bare "a.wav" is looked up in the working folder. A path ending in "/" has an empty file
  // name, which the name check turns into false.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto folder = open_base_folder(parent);
  return folder && is_own_file(*folder, path.filename().string());
}

int replace_file_in(const OwnedFolder& folder, const std::string& name, std::string_view bytes, mode_t mode) {
  if (!folder || !valid_name(name)) return EINVAL;
  // Only the file name is kept, so the temporary file is made through the same descriptor as the
  // final one and the rename stays inside one folder.
  const std::string temp = temporary_path_beside(folder / name).filename().string();
  // O_EXCL fails on a name that exists, even as a link. That return skips the unlink below, so a
  // file this call did not make is left alone.
  const int fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int error = 0;
  for (std::size_t done = 0; done < bytes.size() && error == 0;) {
    // A write may take only part: of 10 bytes with 6 taken, the next round sends 4 from offset 6.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes becomes EIO, since the loop would otherwise make no progress.
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the name is not moved onto contents that have yet to reach the
  // disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closed on every path, while an earlier error is kept over one from close.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) != 0) error = errno;
  if (error != 0) ::unlinkat(folder.fd(), temp.c_str(), 0);
  return error;
}

}  // namespace platform
