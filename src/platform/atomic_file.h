// Replacing a file's contents so that no reader ever sees half of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/created_files.h"

namespace platform {

struct FileMode {
  // Private unless the caller names other bits (created_files.h).
  mode_t bits = kPrivateFileMode;
  // Apply `bits` exactly (fchmod) instead of letting the umask narrow them:
  // for files that must be executable or private whatever the umask is.
  bool exact = false;
  // Take the name only when nothing is there (also against other processes):
  // a taken name fails at the "replace" step with EEXIST.
  bool no_replace = false;
};

// Why a replacement failed: the step ("write", "flush", "replace", or
// "link" with ENOENT for a link that leads nowhere) and its errno. Callers
// word the error in their own texts.
struct WriteFailure {
  const char* step = "write";
  int error = 0;
};

// The longest file name that the usual Linux file systems take (ext4, XFS,
// btrfs, tmpfs), in bytes: 85 Chinese characters are 255 bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// A short stand-in for `name` inside another name: `name` itself when it has
// at most `max_bytes` bytes, else "~" and as much of its end as fits, never
// splitting a character. The end keeps the extension, by which readers and
// clean-ups recognise a file.
std::string name_hint(std::string_view name, std::size_t max_bytes);

// The temporary name rule: every file written under a passing name and then
// renamed into place gets a fresh name beside its target,
// ".<hint>.<pid>-<n>.velmora-tmp", hidden and ours by its shape, where the
// hint is `name_hint` of the target's name in at most 64 bytes. It is never
// longer than 100 bytes, so any name the file system takes can be written
// through it, and unique among the processes of this machine.
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);

// The name of a partial file that a later run finds again (a download that
// continues where it stopped): "<name><suffix>" beside `target` when that
// fits in `kMaxNameBytes`, else the name cut to fit, "~", eight hex digits
// of a hash of the whole name, and the suffix. The same target always gets
// the same name.
std::filesystem::path partial_path_beside(const std::filesystem::path& target, std::string_view suffix = ".part");

// Where a write to `path` goes when `path` is a link. `Target`: the link
// (through any number of links) ends at the regular file `target`, and
// every folder and link on the way, from the root, may be changed only by
// this user or root (a folder of theirs that nobody else may write in, or a
// sticky one holding an entry of theirs), so no other user can send the
// write elsewhere. `Dangling`: on such a way, a name is missing. Anything
// else on the way, or a loop: `Untrusted`; a link to a folder, a device or
// such: `NotRegular`.
struct LinkTarget {
  enum class Way { NotALink, Target, Dangling, Untrusted, NotRegular } way = Way::NotALink;
  std::filesystem::path target;
};
LinkTarget follow_own_link(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path` (`temporary_path_beside`;
// created exclusively, never through a link), flushes it to disk and renames
// it over `path`. The folder must exist. On failure the temporary file is
// removed and `path` is untouched.
//
// A `path` that is a link the user keeps (`follow_own_link` answers
// `Target`) is written through: the temporary file beside the target,
// renamed over the target, the link left as it is. One that leads nowhere
// fails ("link", ENOENT) and is left as it is. A link another user could
// have changed on its way is replaced itself, as a plain file would be:
// never followed. `no_replace` never follows a link.
std::optional<WriteFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                    FileMode mode = {});

// `replace_file_atomically` for one file written again and again (a settings
// file saved on every move of a window): the temporary name's folder and
// stem are worked out once instead of on every write. Each `replace` is the
// same write, flush and rename with a fresh temporary name. Whether the name
// is a link is looked at until a write put a plain file there; a link put
// in its place after that is replaced like a file. Not for use by two
// threads at once (callers hold their own lock).
class FileReplacer {
 public:
  explicit FileReplacer(const std::filesystem::path& path, FileMode mode = {});
  const std::filesystem::path& path() const { return path_; }
  std::optional<WriteFailure> replace(std::string_view text);

 private:
  std::filesystem::path path_;
  FileMode mode_;
  std::string temp_stem_;  // "<folder>/.<hint>."
  std::string temp_;       // the stem, "<pid>-<n>" and the suffix; reused
  // The last write put a plain file of ours at the name: no link to follow.
  bool wrote_plain_ = false;
};

// Whether a file name is one of our temporary files: the form above (also
// with the whole name in place of the hint, as earlier versions wrote it),
// or the "<name>.<pid>-<n>.tmp" of older ones.
bool is_atomic_temp_name(std::string_view name);

// Removes from `dir` (not below it) the regular files that `ours` accepts by
// name and that were last changed at least `min_age` ago: what a killed
// process left behind mid-write. Links and folders are never touched.
// Returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds min_age,
                                    const std::function<bool(std::string_view)>& ours = is_atomic_temp_name);

}  // namespace platform
