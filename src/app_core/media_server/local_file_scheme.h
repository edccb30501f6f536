// The `localfile` URI scheme: registered local files for the web view when
// the loopback media server did not start.
//
// "localfile://localhost/<token>" answers GET (and any method but HEAD and
// OPTIONS) with the file's bytes in pieces of at most 10 MiB, streamed in
// chunks of 256 KiB (a piece is never held whole in memory): a request
// without a range gets the whole file when it fits, else 206 with its first
// 10 MiB, and the media element goes on with ranges. Ranges are read as the
// media server reads them (byte_range.h). Each request is answered from the
// blocking pool, so a slow disk never holds a shared worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_core/managed_states.h"
#include "shell/scheme.h"

namespace app_core::media_server {

inline constexpr std::uint64_t kLocalFilePieceBytes = 10u << 20;
// Pieces larger than this are streamed in chunks of this size, never held
// whole in memory.
inline constexpr std::uint64_t kLocalFileChunkBytes = 256u << 10;

// One answer, computed on the calling thread (it reads the file).
shell::SchemeResponse answer_localfile_request(const shell::SchemeRequest& request, const LocalFileMap& files,
                                               const std::vector<std::string>& trusted_origins);

// The answer for one local file by its path, once the caller has decided it
// may be served (GET, HEAD; byte ranges as above). `origin` is the page origin
// echoed in the CORS headers, when trusted.
shell::SchemeResponse answer_local_path_request(const shell::SchemeRequest& request, const std::string& path,
                                                const std::optional<std::string>& origin);

// The handler registered for the scheme: holds the map and returns at once.
shell::SchemeHandler localfile_protocol_closure(std::shared_ptr<LocalFileMap> files,
                                                std::vector<std::string> trusted_origins);

}  // namespace app_core::media_server
