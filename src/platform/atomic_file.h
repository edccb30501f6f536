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

namespace platform {

struct FileMode {
  mode_t bits = 0644;
  // Apply `bits` exactly (fchmod) instead of letting the umask narrow them:
  // for files that must be executable or private whatever the umask is.
  bool exact = false;
  // Take the name only when nothing is there (also against other processes):
  // a taken name fails at the "replace" step with EEXIST.
  bool no_replace = false;
};

// Why a replacement failed: the step ("write", "flush" or "replace") and its
// errno. Callers word the error in their own texts.
struct WriteFailure {
  const char* step = "write";
  int error = 0;
};

// Writes `text` to a uniquely named temporary file beside `path` (created
// exclusively, never through a link), flushes it to disk and renames it over
// `path`. The folder must exist. On failure the temporary file is removed
// and `path` is untouched. The temporary file is named
// ".<name>.<pid>-<n>.velmora-tmp": hidden, and ours by its name.
std::optional<WriteFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                    FileMode mode = {});

// `replace_file_atomically` for one file written again and again (a settings
// file saved on every move of a window): the temporary name's folder and
// stem are worked out once instead of on every write. Each `replace` is the
// same write, flush and rename with a fresh temporary name. Not for use by
// two threads at once (callers hold their own lock).
class FileReplacer {
 public:
  explicit FileReplacer(const std::filesystem::path& path, FileMode mode = {});
  const std::filesystem::path& path() const { return path_; }
  std::optional<WriteFailure> replace(std::string_view text);

 private:
  std::filesystem::path path_;
  FileMode mode_;
  std::string temp_stem_;  // "<folder>/.<name>."
  std::string temp_;       // the stem, "<pid>-<n>" and the suffix; reused
};

// Whether a file name is one of our temporary files: the form above, or the
// "<name>.<pid>-<n>.tmp" of earlier versions.
bool is_atomic_temp_name(std::string_view name);

// Removes from `dir` (not below it) the regular files that `ours` accepts by
// name and that were last changed at least `min_age` ago: what a killed
// process left behind mid-write. Links and folders are never touched.
// Returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds min_age,
                                    const std::function<bool(std::string_view)>& ours = is_atomic_temp_name);

}  // namespace platform
