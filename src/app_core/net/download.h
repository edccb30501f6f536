// Fetching a URL into a file so that the target exists only when complete.
//
// BLOCKING: run `download_to_file` on the blocking pool
// (`runtime::spawn_blocking`), never on an async worker thread.
//
// The body goes to a part in the download's private folder beside the
// target ("app_core/net/download_folder.h": held against a second download
// of the same target, no name in it another user can plant), continued by
// the resume rule of "app_core/net/resume.h"; after the last byte the length
// is checked against the declared one, the optional SHA-256 is checked, the
// file is flushed to disk and renamed over the target with `mode`. On any
// failure nothing is left at the target: the part and its folder are
// removed, or, with `resume`, kept (with the part's validator) so a later
// call continues it with a Range request guarded by If-Range. A SHA-256
// mismatch or a body longer than declared always removes the part. Every
// request asks for the identity coding; a body encoded anyway fails the
// download (content_coding.h): neither its bytes nor their offsets are the
// file's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app_core/net/client.h"

namespace app_core::net {

struct DownloadOptions {
  Headers headers;
  // Continue an existing "<target>.part" and keep it after a failure.
  bool resume = false;
  // 64 hexadecimal digits (either case); checked before the rename.
  std::optional<std::string> expected_sha256;
  // Compute the SHA-256 of the file even without an expected value
  // (`DownloadResult::sha256`).
  bool compute_sha256 = false;
  // Flush the file to disk before the rename, so that after a crash the
  // target is either absent or whole. Costs the disk's write time.
  bool flush_to_disk = true;
  // Bytes in the file so far and the expected size (0 when unknown). Called
  // on the downloading thread as bytes arrive; pace it yourself if needed.
  std::function<void(std::uint64_t done, std::uint64_t total)> on_progress;
  runtime::CancelToken cancel;
  Millis connect_timeout{0};
  Millis total_timeout{0};
  Millis stall_timeout{0};
  std::uint64_t max_bytes = 0;  // 0: no cap
  // The result's mode, applied exactly: private unless the caller names the
  // user's (`platform::user_file_mode()`) for a file the user keeps.
  mode_t mode = 0600;
};

struct DownloadResult {
  std::filesystem::path path;   // the target
  std::uint64_t bytes = 0;      // its size
  std::string sha256;           // lower-case hex of the whole file, when computed
  bool resumed = false;         // an earlier partial file was continued
  std::string final_url;
};

// Where earlier versions kept the partial file beside `target`.
std::filesystem::path partial_path(const std::filesystem::path& target);

// Errors read "Download failed: <reason>" where the reason names the step:
// an HTTP status, a cut or short body, a checksum mismatch, a file error.
runtime::Result<DownloadResult> download_to_file(const Client& client, const std::string& url,
                                                 const std::filesystem::path& target,
                                                 const DownloadOptions& options = {});

// SHA-256 of a file as lower-case hex (blocking; none when unreadable).
std::optional<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace app_core::net
