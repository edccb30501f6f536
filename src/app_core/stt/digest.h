// SHA-256 of whole files, read in 1 MiB pieces.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace app_core::stt {

// Why a digest could not be made: at opening (a missing file, or anything
// but a regular file: a FIFO, device, socket or folder is never read) or at
// reading; `error` is the errno.
struct DigestFailure {
  bool reading = false;
  int error = 0;             // 0 with `not_regular`
  bool not_regular = false;  // a FIFO, device or socket
  // The read ended before (or went past) the length the file had when it
  // was opened, or the file changed while it was read: a digest of part.
  bool changed = false;
  // "<OS message> (os error N)", "not a regular file" or "the file changed
  // while it was read".
  std::string text() const;
};
// 64 lower-case hex digits of the whole file, read in 1 MiB pieces: the
// bytes read must be the length the file had when it was opened, and it must
// still have that length and modification time at the end.
tl::expected<std::string, DigestFailure> sha256_of_file(const std::filesystem::path& path);
// The same with the download's texts: "open <path>: <why>", "read <path>: ...".
runtime::Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace app_core::stt
