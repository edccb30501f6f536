/*
 * Streams a local file to a URL with PUT and turns the transport's running byte count into
 * throttled progress events. The path is checked, resolved, measured and opened once as a trial
 * before the request starts; a failure up to that point is just returned. From the request on, a
 * failure is both emitted as an event and returned, while a 2xx answer emits the done event. The
 * tracker sits between the transport callback and the event: it adds up pieces and decides under a
 * lock which of them are reported.
 */
#include "app_core/r2_upload/upload.h"
#include "app_core/command_utils_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app_core/net/charset.h"
#include "app_core/net/upload.h"
#include "app_core/r2_upload/records.h"
#include "app_core/video_proxy.h"
#include "text/http_status.h"

namespace app_core::r2_upload {
namespace {

// One hour for the whole request, the body included.
constexpr auto kUploadTimeLimit = std::chrono::seconds(3600);
constexpr std::size_t kPieceBytes = 4096;

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The record is written as JSON text and parsed back into an ordered value, which keeps the key
// order. A failed emit is ignored, so a lost event does not fail the upload.
template <class T>
void emit_record(const shell::App& app, const std::string& event, const T& payload) {
  (void)app.emit(event, nlohmann::ordered_json::parse(records::to_json(payload)));
}

runtime::Result<void> fail(const shell::App& app, const std::string& task_id, std::string text) {
  // The payload takes a copy of the text, so this has to come before the move in the next
  // statement.
  emit_record(app, "r2-upload-error", UploadTaskMessage{task_id, text});
  return runtime::Err(std::move(text));
}

}  // namespace

UploadProgressTracker::UploadProgressTracker(std::uint64_t total_bytes, Emit emit, std::function<std::uint64_t()> clock_ms)
    : total_(total_bytes), emit_(std::move(emit)), clock_ms_(clock_ms ? std::move(clock_ms) : wall_clock_ms) {}

// With a total of 10000 and pieces of up to 4096 bytes the counts are 4096, 8192 and 10000. The
// first is reported because the last emit time is still 0, the second is silent if it comes within
// 200 ms, and the third is reported because it reaches the total.
void UploadProgressTracker::count_upload_chunk(std::uint64_t n) {
  // fetch_add returns the count before the addition, so adding n gives this call's own total even
  // when other threads count too.
  std::uint64_t now_count = uploaded_.fetch_add(n) + n;
  bool emit = false;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t now = clock_ms_();
    // If the wall clock was set back, the gap counts as 0 rather than wrapping to a large number
    // that would emit at once.
    std::uint64_t since = now > last_emit_ms_ ? now - last_emit_ms_ : 0;
    if (now_count >= total_ || since >= 200) {
      emit = true;
      last_emit_ms_ = now;
    }
  }
  // The callback runs after the lock is released, so a slow one does not hold up other threads and
  // it may call the tracker itself.
  if (emit && emit_) emit_(now_count, total_);
}

void UploadProgressTracker::restart() {
  uploaded_.store(0);
  std::lock_guard lock(mutex_);
  last_emit_ms_ = 0;
}

runtime::Result<void> file_put_to_r2(const shell::App& app, const std::string& task_id, const std::string& path,
                                     const std::string& upload_url, std::optional<std::string> content_type) {
  if (auto ok = command_utils::require_regular_file(path); !ok) return runtime::Err(ok.error());
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // An unresolvable path is kept as given, so that the stat below produces the error text.
  if (ec) resolved = path;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0)
    return runtime::Err("stat failed for " + resolved.string() + ": " + std::strerror(errno));
  // A trial open, which reports an unreadable file before any request is made. errno is saved at
  // once because later calls may overwrite it.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  int open_error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    struct stat opened {};
    // Opening a directory read-only succeeds, so its type has to be tested separately.
    if (::fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) open_error = EISDIR;
    ::close(fd);
  }
  if (open_error) return runtime::Err("open failed for " + resolved.string() + ": " + std::strerror(open_error));
  auto total = static_cast<std::uint64_t>(st.st_size);

  UploadProgressTracker tracker(total, [&](std::uint64_t uploaded, std::uint64_t all) {
    emit_record(app, "r2-upload-progress", UploadProgressPayload{task_id, uploaded, all});
  });
  // The callback receives running sums while the tracker expects increments: 4096 followed by 8192
  // must add 4096 the second time. This holds the last sum seen.
  std::uint64_t counted = 0;
  net::Headers headers;
  if (content_type) headers.push_back({"Content-Type", *content_type});
  auto res = net::put_file_streamed(net::shared_http_client(), resolved, total, upload_url, std::move(headers),
                                    std::chrono::duration_cast<net::Millis>(kUploadTimeLimit),
                                    [&](std::uint64_t sent, std::uint64_t) {
                                      // A rewound body (a redirect sends it again) counts from 0 again,
                                      // so the count never passes what one sending holds.
                                      if (sent < counted) {
                                        tracker.restart();
                                        counted = 0;
                                      }
                                      // A repeated sum adds nothing and so triggers no event.
                                      if (sent > counted) tracker.count_upload_chunk(sent - counted);
                                      counted = sent;
                                    },
                                    kPieceBytes);
  if (!res) return fail(app, task_id, "PUT failed: " + res.error().message);
  if (res->status >= 200 && res->status <= 299) {
    emit_record(app, "r2-upload-done", UploadTaskMessage{task_id, std::nullopt});
    return {};
  }
  // Any status outside 200 to 299 ends here, and the answer's text is decoded by its declared
  // content type so the message can quote it.
  std::string body = net::decode_body_text(res->body, res->header("content-type"));
  return fail(app, task_id, "PUT rejected " + text::status_with_reason(res->status) + ": " + body);
}

}  // namespace app_core::r2_upload
