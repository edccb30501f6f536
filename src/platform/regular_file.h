// Opening a file that a caller named, without trusting what it is.
//
// A path from the interface, a settings file or another tool's folder may
// name a FIFO, a device or a socket. Opening one of those for reading can
// wait forever (a FIFO without a writer) or never end (/dev/zero), so every
// such read opens without waiting (O_NONBLOCK), checks the type on the open
// descriptor (no race with a rename between the check and the open) and
// refuses anything that is not a regular file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/created_files.h"

namespace platform {

// The error text for a path that names a FIFO, a device or a socket.
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// An open regular file, closed with the object. `fd < 0` on failure: then
// `error` is the errno of the open (EISDIR for a folder), or 0 with
// `not_regular` set for anything else that is not a regular file.
struct RegularFile {
  int fd = -1;
  struct stat st {};
  int error = 0;
  bool not_regular = false;

  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  explicit operator bool() const { return fd >= 0; }
  // The descriptor, the caller's to close from now on; -1 with errno set
  // to the reason (EINVAL for a FIFO or device) when the open failed.
  int release();
};

// Opens `path` read-only (links followed) when it is a regular file. The
// descriptor is in blocking mode again once the type has been checked.
RegularFile open_regular_file(const std::filesystem::path& path);

// Opens `path` for writing (O_WRONLY and `flags`, such as O_CREAT, O_TRUNC
// or O_APPEND; `mode` for a new file, private unless the caller names
// another) when it is, or becomes, a regular
// file: never through a link (`error` ELOOP), never waiting on a FIFO and
// never writing into a device (`not_regular`; O_TRUNC never reaches them
// either, since the open does not wait and the type is checked before any
// byte is written). The descriptor is in blocking mode again once the type
// has been checked.
// O_RDWR among `flags` opens for reading too.
RegularFile open_regular_file_for_write(const std::filesystem::path& path, int flags,
                                        mode_t mode = kPrivateFileMode);
// The same for `name` in the folder open at `dir` (openat).
RegularFile open_regular_file_for_write_at(int dir, const std::filesystem::path& name, int flags,
                                           mode_t mode = kPrivateFileMode);

// The path exists (links followed) and is neither a regular file nor a
// folder: a FIFO, a device or a socket that a reader must not open.
bool is_special_file(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes` bytes. On
// failure `bytes` is empty and one of: `error` (the errno: ENOENT when it
// does not exist, EISDIR for a folder), `not_regular`, or `too_large`.
struct WholeFile {
  std::string bytes;
  int error = 0;
  bool not_regular = false;
  bool too_large = false;
  bool ok() const { return error == 0 && !not_regular && !too_large; }
};
WholeFile read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform
