// Opening a registered path for serving: only regular files, links followed.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "app_core/media_server/http_server.h"

namespace app_core::media_server {

struct ServedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

struct ServeFailure {
  enum class Step { Metadata, Open };
  Step step = Step::Metadata;
  std::string text;  // "No such file or directory (os error 2)"
};

// The size of a regular file (links followed), without opening it.
tl::expected<std::uint64_t, ServeFailure> served_file_size(const std::string& path);

// Opens a regular file for reading. A folder fails at the metadata step with
// the system's "Is a directory" text; a pipe, socket or device with "Not a
// regular file". The open never blocks, also when the path was swapped for a
// pipe after the metadata step; the size is that of the file opened.
tl::expected<ServedFile, ServeFailure> open_served_file(const std::string& path);

}  // namespace app_core::media_server
