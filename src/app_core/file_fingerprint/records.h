// Result record of the file_fingerprint command.
#pragma once

#include <cstdint>
#include <string>

#include "records/record.h"

namespace app_core::file_fingerprint {

// `hash` is the lower-case hex SHA-256 of "<sizeBytes>\n<mtimeMs>\n<headHex>";
// `headHex` the one of the file's first min(size, 1 MiB) bytes.
struct FileFingerprint {
  std::string hash;
  std::uint64_t size_bytes = 0;
  std::uint64_t mtime_ms = 0;  // 0 before 1970
  std::string detected_mime = "application/octet-stream";
  std::string head_hex;
};
VELM_RECORD(FileFingerprint,
            field(&FileFingerprint::hash, "hash"),
            field(&FileFingerprint::size_bytes, "sizeBytes"),
            field(&FileFingerprint::mtime_ms, "mtimeMs"),
            field(&FileFingerprint::detected_mime, "detectedMime"),
            field(&FileFingerprint::head_hex, "headHex"));

}  // namespace app_core::file_fingerprint
