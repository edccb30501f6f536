#include "platform/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "runtime/log.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// What lies at `path` in a few words, for a file that is not a regular one.
std::string kind_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "not a regular file";
  const bool link = S_ISLNK(st.st_mode);
  if (link && ::stat(path.c_str(), &st) != 0) return "a link to nothing that can be read";
  const char* kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                     : S_ISCHR(st.st_mode) ? "a character device"
                     : S_ISBLK(st.st_mode) ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISDIR(st.st_mode)  ? "a folder"
                                            : "not a regular file";
  return link ? fmt::format("a link to {}", kind) : std::string(kind);
}

}  // namespace

fs::path set_aside_path(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  return bad;
}

bool set_aside_state_file(const fs::path& path, std::string_view why, std::string_view log_target) {
  // The user's link to a file of theirs stays: the file is kept aside under
  // a second name beside it (no copy: it may be large), and the next save
  // writes through the link.
  if (const LinkTarget link = follow_own_link(path); link.way == LinkTarget::Way::Target) {
    const fs::path bad = set_aside_path(link.target);
    if (::unlink(bad.c_str()) == 0 || errno == ENOENT) {
      if (::link(link.target.c_str(), bad.c_str()) == 0) {
        logging::warn(log_target, "{} does not read ({}); kept aside as {}, starting without it", path.string(), why,
                      bad.string());
        return true;
      }
    }
  }
  const fs::path bad = set_aside_path(path);
  // rename() takes the place of an older file kept aside, and of an empty
  // folder when what moves is a folder; anything else there goes first
  // (only a file, a link or an empty folder: never a folder's contents).
  int failed = ::rename(path.c_str(), bad.c_str()) == 0 ? 0 : errno;
  if (failed == EISDIR || failed == ENOTDIR || failed == ENOTEMPTY || failed == EEXIST) {
    if (::unlink(bad.c_str()) == 0 || ::rmdir(bad.c_str()) == 0)
      failed = ::rename(path.c_str(), bad.c_str()) == 0 ? 0 : errno;
  }
  if (failed == ENOENT) return true;  // gone meanwhile: nothing to keep
  if (failed) {
    logging::warn(log_target, "{} does not read ({}) and could not be kept aside as {}: {}; left as it is", path.string(),
                  why, bad.filename().string(), os_error_text(failed));
    return false;
  }
  logging::warn(log_target, "{} does not read ({}); kept aside as {}, starting without it", path.string(), why,
                bad.filename().string());
  return true;
}

StateRead read_state_file(const fs::path& path, std::size_t max_bytes, std::string_view log_target) {
  StateRead read;
  if (path.empty()) return read;
  WholeFile file = read_regular_file(path, max_bytes);
  if (file.ok()) {
    read.text = std::move(file.bytes);
    return read;
  }
  struct stat st {};
  if (file.error == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The user's link to a file not there (yet): theirs to mend, not ours
    // to replace with a file of our own.
    logging::warn(log_target, "{} is a link to nothing ({}); starting without it and leaving it as it is: nothing "
                  "is saved to it in this run", path.string(), os_error_text(ENOENT));
    read.left_alone = true;
    return read;
  }
  if (file.error == ENOENT) return read;
  std::string why = file.too_large                               ? fmt::format("more than {} bytes", max_bytes)
                    : file.not_regular || file.error == EISDIR ? kind_of(path)
                                                                 : os_error_text(file.error);
  // A file we may not read is the user's business, not ours to move.
  if (file.error == EACCES || file.error == EPERM) {
    logging::warn(log_target,
                  "{} cannot be read ({}); starting without it and leaving it as it is: nothing is saved to it in "
                  "this run",
                  path.string(), why);
    read.left_alone = true;
    return read;
  }
  read.set_aside = true;
  read.left_alone = !set_aside_state_file(path, why, log_target);
  return read;
}

}  // namespace platform
