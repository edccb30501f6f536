// Saving the resource behind one URL into one file, the body of the command
// "download_file". The first road that applies:
//   1. something exists at the target: nothing is downloaded;
//   2. the URL names an HLS playlist: FFmpeg copies the stream;
//   3. the server honours byte ranges (a probe for "bytes=0-0"), names the
//      version with a strong validator (the resume rule of content_range.h)
//      and the file is at least 16 MiB: up to four connections fetch 8 MiB
//      ranges, each guarded by If-Range;
//   4. otherwise, and after a failed ranged attempt: one GET streams the body.
// Bytes go to a part in a private folder beside the target
// (net/download_folder.h), which takes the target's name (with the user's
// mode) only when every byte is there and the length matches what the
// server declared: a failed or cut download leaves nothing at the target.
// Every request asks for the identity coding (net/content_coding.h). A
// range answered encoded ends the ranged attempt (its offsets are not the
// file's) and the single stream follows; a single stream answered with
// gzip or deflate is decoded, checked to its end and saved decoded (its
// events then carry no total); any other coding fails the download. Progress
// reaches the interface as "download-progress" events, at most one per whole
// percent and per interval.
//
// BLOCKING: run on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app_core/net/client.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::downloads {

struct FileDownloadSettings {
  std::uint64_t ranged_min_bytes = 16 * 1024 * 1024;
  std::uint64_t range_bytes = 8 * 1024 * 1024;
  int max_connections = 4;
  int attempts_per_range = 4;
  net::Millis retry_step{500};         // waits 1, 2, 3 times this before retries
  net::Millis stall_timeout{60000};    // no byte for this long fails an attempt
  net::Millis progress_interval{100};  // at most one event per interval
};

// When progress is worth an event: a new whole percent at least one
// interval after the last event (with no known total, once per five
// intervals). Thread-safe.
class ProgressPacer {
 public:
  explicit ProgressPacer(net::Millis interval) : interval_(interval) {}
  bool should_emit(std::uint64_t done, std::uint64_t total);

 private:
  net::Millis interval_;
  std::mutex mutex_;
  std::uint64_t last_percent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

using HeaderMap = std::map<std::string, std::string>;

// The progress of one download: (bytes so far, total, final), already paced
// by `http_download` (the ranged road and the single stream each with a
// pacer of its own, so a fallback starts its events at 0 again).
using ProgressSink = std::function<void(std::uint64_t done, std::uint64_t total, bool completed)>;

// The HTTP roads (3 and 4) without the existence test and the HLS hand-over:
// the file at `target` is whole on success; on failure nothing is there.
runtime::Result<void> http_download(const net::Client& client, const std::string& url, const std::string& target,
                                    const net::Headers& headers, const ProgressSink& progress,
                                    const FileDownloadSettings& settings = {});

// The file a download command writes for its `filePath`, by the one rule of
// every command that writes a file (ffmpeg/output_path.h: "file:" forms
// undone, a relative path in the working folder), as text.
runtime::Result<std::string> download_target(const std::string& file_path);

// True (and logged) when something of this user's already stands at
// `target`: the download commands then succeed at once. Something another
// user put there (in a folder both can write) is no download of ours:
// "<target> belongs to another user", and nothing is written over it.
runtime::Result<bool> download_already_there(const std::string& target);

// Command "download_file" (keys `url`, `filePath`, `headers`).
runtime::Result<void> download_file_task(const shell::App& app, const std::string& url, const std::string& file_path,
                                         const std::optional<HeaderMap>& headers);

}  // namespace app_core::downloads
