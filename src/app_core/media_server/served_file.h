// Opening a file for serving: only regular files, links followed; for a
// registered file, only the file that was registered.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "app_core/managed_states.h"
#include "app_core/media_server/http_server.h"

namespace app_core::media_server {

struct ServedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

struct ServeFailure {
  // Changed: the path names another file than at registration (a link
  // re-pointed, a file put in its place), which is never served.
  enum class Step { Metadata, Open, Changed };
  Step step = Step::Metadata;
  std::string text;  // "No such file or directory (os error 2)"
};

// `path` with the identity of what it names now (links followed).
RegisteredFile registered_file(std::string path);

// The size of a regular file (links followed), without opening it.
tl::expected<std::uint64_t, ServeFailure> served_file_size(const std::string& path);
tl::expected<std::uint64_t, ServeFailure> served_file_size(const RegisteredFile& file);

// Opens a regular file for reading. A folder fails at the metadata step with
// the system's "Is a directory" text; a pipe, socket or device with "Not a
// regular file". The open never blocks, also when the path was swapped for a
// pipe after the metadata step; the size is that of the file opened. A
// registered file is checked on the opened descriptor, so a swap between
// the metadata step and the open is caught too.
tl::expected<ServedFile, ServeFailure> open_served_file(const std::string& path);
tl::expected<ServedFile, ServeFailure> open_served_file(const RegisteredFile& file);

}  // namespace app_core::media_server
