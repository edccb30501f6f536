// The streamed upload of one local file to a presigned URL, with throttled
// progress events for the interface: "r2-upload-progress" while the body
// goes out, then "r2-upload-done" or "r2-upload-error", each carrying the
// caller's task id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::r2_upload {

// Counts the bytes handed to the request body and decides when to emit:
// for the first piece, for every piece that brings the count to or past
// the total, and otherwise at most once per 200 ms of wall-clock time.
class UploadProgressTracker {
 public:
  using Emit = std::function<void(std::uint64_t uploaded, std::uint64_t total)>;
  UploadProgressTracker(std::uint64_t total_bytes, Emit emit, std::function<std::uint64_t()> clock_ms = {});
  // One piece of `n` bytes passed to the body.
  void count_upload_chunk(std::uint64_t n);
  // The body is sent again from its first byte (a redirect of the storage):
  // the count starts over at 0 and the next piece emits, as the first did.
  void restart();
  std::uint64_t uploaded() const { return uploaded_.load(); }

 private:
  std::uint64_t total_;
  Emit emit_;
  std::function<std::uint64_t()> clock_ms_;
  std::atomic<std::uint64_t> uploaded_{0};
  std::mutex mutex_;
  std::uint64_t last_emit_ms_ = 0;
};

// Command "file_put_to_r2" (keys `taskId`, `path`, `uploadUrl`,
// `contentType`): null on a 2xx answer, else "stat failed for ...",
// "open failed for ...", "PUT failed: ..." or "PUT rejected <status>: <body>".
runtime::Result<void> file_put_to_r2(const shell::App& app, const std::string& task_id, const std::string& path,
                                     const std::string& upload_url, std::optional<std::string> content_type);

}  // namespace app_core::r2_upload
