/*
 * Probes paths with plain POSIX calls before and after an encoding run, keeping no state between
 * calls. Input paths are tested by stat, with respelled variants tried only after the path as
 * given fails. A finished file is moved over an old one by rename, and a failure there can be
 * turned into a message for the user. The target probe combines stat, open and a non-blocking lock
 * into one word.
 */
#include "app_core/ffmpeg_ops/input_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app_core/file_ops/local_fs.h"
#include "runtime/log.h"

namespace app_core::ffmpeg_ops {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "app_core::ffmpeg_ops";

// The attributes of `path` (links followed), or the system's error text.
runtime::Result<void> read_attributes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return runtime::Err(file_ops::os_error_text(errno));
  }
  return {};
}
}  // namespace

runtime::Result<void> check_file_accessible(const std::string& path) {
  logging::info(kTarget, "Checking file accessibility: {}", path);
  auto first = read_attributes(path);
  if (first) {
    logging::info(kTarget, "File accessible: {}", path);
    return {};
  }
  // The first error is kept for the final message; failures of the respelled variants are not
  // reported.
  logging::info(kTarget, "Original path access failed: {} (error: {})", path, first.error());
  std::string backslashed = path;
  for (auto& c : backslashed) {
    if (c == '/') c = '\\';
  }
  // A path without a slash is unchanged by the swap, so a second identical stat is skipped.
  if (backslashed != path) {
    logging::info(kTarget, "Trying with backslashes: {}", backslashed);
    if (read_attributes(backslashed)) {
      logging::info(kTarget, "Successfully accessed file (using backslashes): {}", backslashed);
      return {};
    }
  }
  // The length check keeps a lone quote, which is both front and back, from making size() - 2 wrap
  // around. For the six characters "/a b" with its quotes, substr(1, 4) gives /a b.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
    std::string unquoted = path.substr(1, path.size() - 2);
    logging::info(kTarget, "Trying without quotes: {}", unquoted);
    if (read_attributes(unquoted)) {
      logging::info(kTarget, "Successfully accessed file (removed quotes): {}", unquoted);
      return {};
    }
  }
  return runtime::Err("File not accessible (" + first.error() + "): " + path);
}

runtime::Result<void> replace_file(const fs::path& source, const fs::path& destination) {
  // On POSIX, rename replaces an existing destination in one step, so on this path the name never
  // goes missing.
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  if (::unlink(destination.c_str()) != 0) return runtime::Err(file_ops::os_error_text(errno));
  if (::rename(source.c_str(), destination.c_str()) != 0) return runtime::Err(file_ops::os_error_text(errno));
  return {};
}

runtime::Result<void> replace_failure_message(const runtime::Result<void>& replaced, const std::string& new_file) {
  if (replaced) return {};
  return runtime::Err("新成片已经烧好，但原来的文件正在被打开，替换不了（" + replaced.error() + "）。新文件在：" + new_file);
}

std::string probe_output_file_state(const std::string& output_path) {
  struct stat st {};
  if (::stat(output_path.c_str(), &st) != 0) return "missing";
  // Without O_CREAT the probe cannot create the target if it vanishes after the stat.
  int fd = ::open(output_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    // Other open errors, such as EACCES, still mean "present", because stat has already found the
    // file.
    return err == EAGAIN || err == EBUSY || err == ETXTBSY ? "busy" : "present";
  }
  // On Linux a program that holds the file "without sharing" holds an
  // exclusive advisory lock on it; ask without waiting.
  std::string state = "present";
  // A shared request conflicts only with an exclusive lock, so concurrent probes do not report
  // each other as busy.
  if (S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) state = "busy";
  ::close(fd);
  return state;
}

std::string burn_output_state(const std::string& output_path) { return probe_output_file_state(output_path); }

}  // namespace app_core::ffmpeg_ops
