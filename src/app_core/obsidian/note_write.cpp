#include "app_core/obsidian/note_write.h"

#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "app_core/file_ops/local_fs.h"
#include "platform/atomic_file.h"

namespace app_core::obsidian {
namespace {

// Notes are the user's, in the user's vault: the modes any editor gives them.
constexpr platform::FileMode kNoteMode{platform::kUserFileMode};

// One lock per target, by the hash of its path.
std::mutex& lock_for(const fs::path& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path.native()) % locks.size()];
}

std::string failure_text(const platform::WriteFailure& f) {
  const char* what = std::string_view(f.step) == "replace" ? "failed to finalize file: " : "failed to write temp file: ";
  return what + file_ops::os_error_text(f.error);
}

// `path` is a regular file holding exactly `content`.
bool holds_exactly(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto existing = file_ops::read_whole_file(path, content.size() + 1);
  return existing && *existing == content;
}

}  // namespace

runtime::Result<void> write_file_atomic(const fs::path& path, std::string_view content) {
  std::lock_guard lock(lock_for(path));
  if (auto failed = platform::replace_file_atomically(path, content, kNoteMode)) return runtime::Err(failure_text(*failed));
  return {};
}

runtime::Result<bool> create_file_exclusive(const fs::path& path, std::string_view content) {
  std::lock_guard lock(lock_for(path));
  platform::FileMode mode = kNoteMode;
  mode.no_replace = true;
  if (auto failed = platform::replace_file_atomically(path, content, mode)) {
    if (std::string_view(failed->step) == "replace" && failed->error == EEXIST) return false;
    return runtime::Err(failure_text(*failed));
  }
  return true;
}

runtime::Result<bool> write_file_if_changed(const fs::path& path, std::string_view content) {
  std::lock_guard lock(lock_for(path));
  if (holds_exactly(path, content)) return false;
  if (auto failed = platform::replace_file_atomically(path, content, kNoteMode)) return runtime::Err(failure_text(*failed));
  return true;
}

runtime::Result<std::optional<fs::path>> stage_if_changed(const fs::path& path, std::string_view content) {
  std::lock_guard lock(lock_for(path));
  if (holds_exactly(path, content)) return std::optional<fs::path>();
  const fs::path staged = platform::temporary_path_beside(path);
  platform::FileMode mode = kNoteMode;
  mode.no_replace = true;
  if (auto failed = platform::replace_file_atomically(staged, content, mode)) return runtime::Err(failure_text(*failed));
  return std::optional<fs::path>(staged);
}

runtime::Result<void> publish_staged(const fs::path& staged, const fs::path& path) {
  std::lock_guard lock(lock_for(path));
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(staged.c_str());
    return runtime::Err(failure_text(platform::WriteFailure{"replace", error}));
  }
  return {};
}

}  // namespace app_core::obsidian
