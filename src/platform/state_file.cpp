#include "platform/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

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

void set_aside_state_file(const fs::path& path, std::string_view why, std::string_view log_target) {
  const fs::path bad = set_aside_path(path);
  // rename() takes the place of an older file kept aside, and of an empty
  // folder when what moves is a folder; anything else there goes first
  // (only a file, a link or an empty folder: never a folder's contents).
  int failed = ::rename(path.c_str(), bad.c_str()) == 0 ? 0 : errno;
  if (failed == EISDIR || failed == ENOTDIR || failed == ENOTEMPTY || failed == EEXIST) {
    if (::unlink(bad.c_str()) == 0 || ::rmdir(bad.c_str()) == 0)
      failed = ::rename(path.c_str(), bad.c_str()) == 0 ? 0 : errno;
  }
  if (failed == ENOENT) return;  // gone meanwhile: nothing to keep
  if (failed) {
    logging::warn(log_target, "{} does not read ({}) and could not be kept aside as {}: {}", path.string(), why,
                  bad.filename().string(), os_error_text(failed));
    return;
  }
  logging::warn(log_target, "{} does not read ({}); kept aside as {}, starting without it", path.string(), why,
                bad.filename().string());
}

std::optional<std::string> read_state_file(const fs::path& path, std::size_t max_bytes, std::string_view log_target) {
  if (path.empty()) return std::nullopt;
  WholeFile file = read_regular_file(path, max_bytes);
  if (file.ok()) return std::move(file.bytes);
  if (file.error == ENOENT) return std::nullopt;
  std::string why = file.too_large                               ? fmt::format("more than {} bytes", max_bytes)
                    : file.not_regular || file.error == EISDIR ? kind_of(path)
                                                                 : os_error_text(file.error);
  // A file we may not read is the user's business, not ours to move.
  if (file.error == EACCES || file.error == EPERM) {
    logging::warn(log_target, "{} cannot be read ({}); starting without it", path.string(), why);
    return std::nullopt;
  }
  set_aside_state_file(path, why, log_target);
  return std::nullopt;
}

}  // namespace platform
