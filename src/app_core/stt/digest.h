// SHA-256 of whole files, read in 1 MiB pieces.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace app_core::stt {

// 64 lower-case hex digits. Only regular files are read: a FIFO, device or
// socket is refused ("not a regular file: <path>") instead of blocking on
// it. Errors carry the OS text: "open <path>: <why> (os error N)",
// "read <path>: ...".
runtime::Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace app_core::stt
