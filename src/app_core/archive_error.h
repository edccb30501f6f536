// The text of a libarchive failure, for the unpackers that write to disk.
#pragma once

#include <archive.h>

#include <cstring>
#include <string>

#include "platform/system.h"

namespace app_core {

// libarchive words a write the disk refused "Write failed" (as a mere
// warning) and keeps the system's reason in its errno: both are named, so a
// full disk says "No space left on device".
inline std::string archive_failure_text(archive* a) {
  const char* e = archive_error_string(a);
  std::string why = e ? e : "unknown error";
  if (const int err = archive_errno(a); err > 0 && why.find(std::strerror(err)) == std::string::npos)
    why += ": " + platform::os_error_text(err);
  return why;
}

}  // namespace app_core
