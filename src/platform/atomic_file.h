// Replacing a file's contents so that no reader ever sees half of it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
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
// and `path` is untouched.
std::optional<WriteFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                    FileMode mode = {});

}  // namespace platform
