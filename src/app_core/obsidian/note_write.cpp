/*
 * Writes notes and their subtitles under in-process locks chosen by target path, and reports
 * whether anything was written. Pairs go through `publish_together` where possible; links, or a
 * pair with just one changed file, fall back to the single-file functions. Those take their own
 * locks, so a `PairLock` must be released before they are called.
 */
#include "app_core/obsidian/note_write.h"

#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <tuple>

#include "app_core/file_ops/local_fs.h"
#include "app_core/obsidian/note_pair.h"
#include "platform/atomic_file.h"

namespace app_core::obsidian {
namespace {

// Notes are the user's, in the user's vault: the modes any editor gives them.
constexpr platform::FileMode kNoteMode{platform::kUserFileMode};

// One lock per target, by the hash of its path.
std::mutex& lock_for(const fs::path& path) {
  // Different paths may share a mutex, which merely makes them wait for each other. A thread
  // holding one must not call `lock()` on another path's mutex, since it may be the same one.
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
  // One byte beyond the expected size is enough to tell a longer file apart. A file that cannot be
  // read counts as different and gets written.
  auto existing = file_ops::read_whole_file(path, content.size() + 1);
  return existing && *existing == content;
}

// The two files' locks at once (one lock when both hash to it).
class PairLock {
 public:
  PairLock(const fs::path& a, const fs::path& b) : a_(lock_for(a)), b_(lock_for(b)) {
    // Locking one `std::mutex` twice is undefined, hence the separate case. For two, `std::lock`
    // avoids deadlock when another thread names the same pair in the opposite order.
    if (&a_ == &b_) {
      a_.lock();
    } else {
      std::lock(a_, b_);
    }
  }
  ~PairLock() {
    a_.unlock();
    if (&a_ != &b_) b_.unlock();
  }

 private:
  std::mutex& a_;
  std::mutex& b_;
};

// A name the user keeps as a link: written through, one file at a time.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(path, ec);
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
    // Only a taken name is the answer false; other failures are errors.
    if (std::string_view(failed->step) == "replace" && failed->error == EEXIST) return false;
    return runtime::Err(failure_text(*failed));
  }
  return true;
}

runtime::Result<bool> write_file_if_changed(const fs::path& path, std::string_view content) {
  std::lock_guard lock(lock_for(path));
  // Compared and replaced under one lock, so no other writer using these locks slips in between.
  if (holds_exactly(path, content)) return false;
  if (auto failed = platform::replace_file_atomically(path, content, kNoteMode)) return runtime::Err(failure_text(*failed));
  return true;
}

runtime::Result<bool> write_pair_if_changed(const fs::path& note, std::string_view content, const fs::path& srt,
                                            std::string_view srt_content) {
  bool note_changed = false, srt_changed = false, linked = false;
  {
    // The block ends the pair lock before the loop below, where `write_file_if_changed` would
    // otherwise block on a mutex this thread already holds.
    PairLock lock(note, srt);
    note_changed = !holds_exactly(note, content);
    srt_changed = !holds_exactly(srt, srt_content);
    linked = is_link(note) || is_link(srt);
    // Links are excluded because `publish_together` renames onto the name itself, which would
    // replace the link with a plain file.
    if (note_changed && srt_changed && !linked) {
      if (auto failed = publish_together({{note, content}, {srt, srt_content}}))
        return runtime::Err(failure_text(*failed));
      return true;
    }
  }
  // One file to change (the other holds its text already) is one rename.
  bool wrote = false;
  // Subtitles go first, so if they fail the note is still untouched. Each file is compared again
  // under its own lock, as it may have changed since the pair lock was released.
  for (const auto& [path, text, changed] :
       {std::tuple{srt, srt_content, srt_changed}, std::tuple{note, content, note_changed}}) {
    if (!changed) continue;
    auto written = write_file_if_changed(path, text);
    if (!written) return runtime::Err(written.error());
    wrote = wrote || *written;
  }
  return wrote;
}

runtime::Result<bool> create_pair_exclusive(const fs::path& note, std::string_view content, const fs::path& srt,
                                            std::string_view srt_content) {
  {
    PairLock lock(note, srt);
    if (!is_link(srt)) {
      // The note comes first in the list, so a taken name stops the renames before the subtitles
      // are replaced. Existing subtitles may be overwritten; an existing note may not.
      auto failed = publish_together({{note, content, /*only_if_free=*/true}, {srt, srt_content}});
      if (!failed) return true;
      if (std::string_view(failed->step) == "replace" && failed->error == EEXIST) return false;
      return runtime::Err(failure_text(*failed));
    }
  }
  auto created = create_file_exclusive(note, content);
  if (!created || !*created) return created;
  // The note was created by this call, so it is removed when its subtitles fail, leaving the name
  // free for another try.
  if (auto written = write_file_atomic(srt, srt_content); !written) {
    ::unlink(note.c_str());
    return runtime::Err(written.error());
  }
  return true;
}

}  // namespace app_core::obsidian
