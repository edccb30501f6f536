#include "app_core/downloads/file_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_core/feature_rules.h"
#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/net/charset.h"
#include "app_core/net/content_coding.h"
#include "app_core/net/content_range.h"
#include "app_core/net/download_folder.h"
#include "app_core/net/resume.h"
#include "app_core/net/file_writer.h"
#include "app_core/net/hls.h"
#include "app_core/downloads/hls_download.h"
#include "app_core/video_proxy.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "text/http_status.h"
#include "platform/created_files.h"
#include "platform/work_folder.h"

namespace app_core::downloads {

using namespace app_core::net;
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "app_core::network";
constexpr std::string_view kRangedTarget = "app_core::ranged_download";
constexpr std::size_t kErrorBodyKeep = 64 * 1024;
using Clock = std::chrono::steady_clock;

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The part of one download, in the download's private folder beside the
// target (net/download_folder.h): no other user can plant its name or write
// it, and a second download of the same target is refused while this one
// holds the folder. Nothing is continued across calls, so the folder goes
// with the object unless the part took the target's name.
class PartFile {
 public:
  explicit PartFile(fs::path target) : target_(std::move(target)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The folder that holds the target, with its missing ancestors; the
  // system's description on failure. Made only once an answer is worth
  // keeping, so a refused download leaves no new folder behind.
  runtime::Result<void> make_folder() {
    if (!target_.has_parent_path()) return {};
    std::error_code ec = platform::make_folders(target_.parent_path(), platform::kUserFolderMode);
    if (ec) return runtime::Err(ec.message());
    return {};
  }
  // Takes the private folder and creates (or empties) the part in it; the
  // system's description on failure.
  runtime::Result<void> open_file() {
    auto folder = download_folder_beside(target_);
    if (!folder) {
      if (folder.error() == kDownloadInProgress) return runtime::Err("another download to " + target_.string() + " is running");
      return runtime::Err(folder.error());
    }
    folder_.emplace(std::move(*folder));
    folder_->folder.discard();
    // A part an earlier version left beside the target is of no use to a
    // download that starts from byte 0: taken in, it goes with the folder.
    adopt_earlier_part(target_, *folder_);
    platform::RegularFile file =
        platform::open_regular_file_for_write(folder_->part(), O_CREAT, platform::kPrivateFileMode);
    if (file.not_regular) return runtime::Err(std::string(platform::kNotRegularFileText));
    if (!file) return runtime::Err(std::string(std::strerror(file.error)));
    fd_ = std::exchange(file.fd, -1);
    if (!reset()) return runtime::Err(std::string(std::strerror(errno)));
    return {};
  }
  int fd() const { return fd_; }
  fs::path path() const { return folder_ ? folder_->part() : platform::partial_path_beside(target_); }
  // Empties the file for a new start. An already empty file is left alone:
  // truncating it would make the file system flush it when it is closed.
  bool reset() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    if (st.st_size > 0 && ::ftruncate(fd_, 0) != 0) return false;
    return ::lseek(fd_, 0, SEEK_SET) == 0;
  }
  // The part takes the target's name with the user's mode. Its length was
  // checked against the declared one: an empty resource is a whole file.
  runtime::Result<void> commit() {
    if (::fsync(fd_) != 0) return runtime::Err("Failed to write chunk: " + std::string(std::strerror(errno)));
    if (auto placed = folder_->folder.put_in_place(
            kPartName, target_, {.mode = platform::user_file_mode(), .allow_empty = true});
        !placed)
      return runtime::Err("Failed to write chunk: cannot move the download into place: " + placed.error());
    return {};
  }

 private:
  fs::path target_;
  std::optional<DownloadFolder> folder_;
  int fd_ = -1;
};

// Visible ASCII and tabs only, as a header value read as text must be.
bool is_plain_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

struct Probe {
  std::uint64_t total = 0;
  std::string validator;  // strong (range_validator), for If-Range; empty: none
};

// A GET for "bytes=0-0": the total when the server answers 206 with a
// Content-Range that names it.
std::optional<Probe> probe_range_support(const Client& client, const std::string& url, const Headers& headers,
                                         const FileDownloadSettings& settings) {
  Request req;
  req.url = url;
  req.headers = headers;
  req.headers.push_back({"Range", "bytes=0-0"});
  req.stall_timeout = settings.stall_timeout;
  std::optional<Probe> probe;
  req.on_head = [&](const ResponseHead& head) {
    // An encoded range says nothing of the stored bytes' offsets.
    if (head.status != 206 || !content_coding(head.headers).empty()) return false;
    auto value = find_header(head.headers, "content-range");
    if (!value || !is_plain_ascii(*value)) return false;
    if (auto total = parse_content_range_total(*value)) probe = Probe{*total, range_validator(head.headers)};
    return false;
  };
  if (!client.fetch(req)) return std::nullopt;
  return probe;
}

struct RangedState {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::uint64_t total = 0;
  std::string validator;
};

// One range, with retries that ask only for the bytes still missing. Every
// answer must be 206 for exactly the offset asked (and the same total), and
// with a validator If-Range keeps a changed resource from being stitched in.
runtime::Result<void> fetch_range(const Client& client, const std::string& url, const Headers& headers, int fd,
                                  std::uint64_t start, std::uint64_t end, RangedState& state,
                                  const ProgressSink& progress, const FileDownloadSettings& settings) {
  std::uint64_t pos = start;
  std::string last_error;
  for (int attempt = 0; attempt < settings.attempts_per_range; ++attempt) {
    if (pos > end) return {};
    if (attempt > 0) {
      logging::warn(kRangedTarget, "[ranged] retry {} for bytes={}-{}: {}", attempt, pos, end, last_error);
      std::this_thread::sleep_for(settings.retry_step * attempt);
    }
    Request req;
    req.url = url;
    req.headers = headers;
    req.headers.push_back({"Range", "bytes=" + std::to_string(pos) + "-" + std::to_string(end)});
    if (!state.validator.empty()) req.headers.push_back({"If-Range", state.validator});
    req.stall_timeout = settings.stall_timeout;
    bool rejected = false, complete = false;
    std::string encoded;  // the coding of an encoded answer: no retry will do
    int write_error = 0;
    std::uint64_t answer_end = end;  // the last byte the answer names
    req.on_head = [&](const ResponseHead& head) {
      if (head.status != 206) {
        last_error = "unexpected status " + text::status_with_reason(head.status);
        rejected = true;
        return false;
      }
      if (encoded = content_coding(head.headers); !encoded.empty()) return false;
      auto value = find_header(head.headers, "content-range").value_or("");
      auto cr = parse_content_range(value);
      if (!cr || !cr->range || cr->range->first != pos || cr->range->second > end ||
          (cr->complete_length && *cr->complete_length != state.total)) {
        last_error = "unexpected Content-Range \"" + value + "\" for bytes=" + std::to_string(pos) + "-" +
                     std::to_string(end);
        rejected = true;
        return false;
      }
      // A body longer or shorter than the range it names holds bytes of
      // some other place or version.
      const std::uint64_t named = cr->range->second - cr->range->first + 1;
      if (auto length = declared_length(head.headers); length && *length != named) {
        last_error = "Content-Range \"" + value + "\" names " + std::to_string(named) + " bytes, Content-Length " +
                     std::to_string(*length);
        rejected = true;
        return false;
      }
      answer_end = cr->range->second;
      // A server that ignores If-Range sends a range of another version.
      if (!state.validator.empty() && range_validator(head.headers) != state.validator) {
        last_error = "the file changed: " + range_validator(head.headers) + " instead of " + state.validator;
        rejected = true;
        return false;
      }
      return true;
    };
    req.on_body = [&](std::string_view chunk) {
      if (pos > answer_end) return false;  // more than the answer named
      std::uint64_t n = std::min<std::uint64_t>(chunk.size(), answer_end - pos + 1);
      if (!pwrite_all(fd, chunk.data(), n, pos)) {
        write_error = errno ? errno : EIO;
        return false;
      }
      pos += n;
      progress(state.bytes.fetch_add(n) + n, state.total, false);
      if (pos > end) {
        complete = true;
        return false;  // the rest, if the server sends more, is dropped
      }
      return pos <= answer_end;
    };
    auto res = client.fetch(req);
    if (write_error) return runtime::Err("write: " + std::string(std::strerror(write_error)));
    if (!encoded.empty()) return runtime::Err("bytes=" + std::to_string(pos) + "-" + std::to_string(end) + ": " +
                                              unasked_coding_text(encoded));
    if (complete) continue;
    if (rejected) continue;
    if (!res) {
      last_error = res.error().message;
      continue;
    }
    if (pos <= end) last_error = "stream ended early at " + std::to_string(pos) + "/" + std::to_string(end);
  }
  if (pos > end) return {};
  return runtime::Err("bytes=" + std::to_string(start) + "-" + std::to_string(end) +
                      " failed after retries: " + last_error);
}

enum class RangedOutcome { Completed, NotApplicable, Failed };

RangedOutcome try_ranged_download(const Client& client, const std::string& url, const Headers& headers,
                                  PartFile& part, const ProgressSink& progress, const FileDownloadSettings& settings,
                                  std::string& error, std::uint64_t& total_out) {
  auto probe = probe_range_support(client, url, headers, settings);
  if (!probe || probe->total < settings.ranged_min_bytes) return RangedOutcome::NotApplicable;
  // Ranges are joined only under a strong validator (content_range.h): any
  // other answer is fetched whole on one connection.
  if (probe->validator.empty()) {
    logging::info(kRangedTarget, "[ranged] no strong validator: one connection from the start");
    return RangedOutcome::NotApplicable;
  }
  auto state = std::make_shared<RangedState>();
  state->total = probe->total;
  state->validator = probe->validator;
  for (std::uint64_t s = 0; s < probe->total; s += settings.range_bytes)
    state->ranges.emplace_back(s, std::min(probe->total, s + settings.range_bytes) - 1);
  int connections = static_cast<int>(std::min<std::size_t>(state->ranges.size(), settings.max_connections));
  logging::info(kRangedTarget, "[ranged] {:.2f} MB in {} chunks over {} connections", mb(probe->total),
                state->ranges.size(), connections);
  if (auto made = part.make_folder(); !made) {
    error = "create dir: " + made.error();
    return RangedOutcome::Failed;
  }
  if (auto opened = part.open_file(); !opened) {
    error = "preallocate " + part.path().string() + ": " + opened.error();
    return RangedOutcome::Failed;
  }
  if (::ftruncate(part.fd(), static_cast<off_t>(probe->total)) != 0) {
    error = "preallocate " + part.path().string() + ": " + std::strerror(errno);
    return RangedOutcome::Failed;
  }
  std::vector<runtime::OneShot<runtime::Result<void>>> workers;
  for (int w = 0; w < connections; ++w) {
    workers.push_back(runtime::spawn_blocking([&client, &url, &headers, &part, &progress, &settings, state]()
                                                  -> runtime::Result<void> {
      try {
        while (!state->stop.load()) {
          std::size_t index = state->next.fetch_add(1);
          if (index >= state->ranges.size()) return {};
          auto [start, end] = state->ranges[index];
          auto r = fetch_range(client, url, headers, part.fd(), start, end, *state, progress, settings);
          if (!r) {
            state->stop = true;
            return r;
          }
        }
        return {};
      } catch (const std::exception& e) {
        state->stop = true;
        return runtime::Err(std::string("worker panicked: ") + e.what());
      }
    }));
  }
  for (auto& w : workers) {
    auto r = w.wait();
    if (!r && error.empty()) error = r.error();
  }
  if (!error.empty()) return RangedOutcome::Failed;
  if (state->bytes.load() != probe->total) {
    error = "size mismatch: got " + std::to_string(state->bytes.load()) + ", expected " + std::to_string(probe->total);
    return RangedOutcome::Failed;
  }
  total_out = probe->total;
  return RangedOutcome::Completed;
}

struct Streamed {
  std::uint64_t written = 0;
  std::uint64_t total = 0;  // the declared length, 0 when none was declared
};

// Whole percent of `done`, 0 without a total.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return done >= total ? 100 : static_cast<std::uint64_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

// The single stream paces its own events from 0 again, also after a ranged
// attempt that got further.
runtime::Result<Streamed> single_stream(const Client& client, const std::string& url, const std::string& target,
                                             const Headers& headers, PartFile& part, const ProgressSink& progress,
                                             const FileDownloadSettings& settings) {
  logging::info(kTarget, "Downloading file from {} to {}", rules::redact_for_log(url), target);
  for (const auto& h : headers)
    logging::info(kTarget, "Adding header: {} = {}", h.name, header_value_for_log(h.name, h.value));
  Request req;
  req.url = url;
  req.headers = headers;
  req.stall_timeout = settings.stall_timeout;
  req.sink_undoes_coding = true;  // see `decoder` below
  int failed_status = 0;
  std::string error_body;
  std::optional<std::uint64_t> declared;  // of the body as sent (encoded or not)
  std::uint64_t received = 0, written = 0;
  // A body encoded although none was asked for is undone before it is
  // written; its decoded length is known only at its end.
  std::optional<BodyDecoder> decoder;
  std::string decoded;
  std::string decode_error;
  int write_error = 0;
  ProgressPacer pacer(settings.progress_interval);
  std::string open_error;
  req.on_head = [&](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      failed_status = head.status;
      return true;  // the body makes the error text
    }
    declared = declared_length(head.headers);
    if (const std::string coding = content_coding(head.headers); !coding.empty()) {
      auto made = BodyDecoder::for_coding(coding);
      if (!made) {
        open_error = "Failed to download file: " + made.error();
        return false;
      }
      logging::warn(kTarget, "The server sent the body encoded as {}: it is decoded before it is saved", coding);
      decoder.emplace(std::move(*made));
    }
    std::uint64_t total = decoder ? 0 : declared.value_or(0);
    logging::info(kTarget, "Total file size: {} bytes ({:.2f} MB)", total, mb(total));
    if (!part.is_open()) {
      if (auto made = part.make_folder(); !made) {
        open_error = "Failed to create directory: " + made.error();
        return false;
      }
      if (auto opened = part.open_file(); !opened) {
        open_error = "Failed to create file: " + opened.error();
        return false;
      }
    }
    (void)pacer.should_emit(0, total);  // the initial event is always sent
    progress(0, total, false);
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    if (failed_status) {
      error_body.append(chunk.substr(0, kErrorBodyKeep - std::min(kErrorBodyKeep, error_body.size())));
      return true;
    }
    received += chunk.size();
    if (decoder) {
      decoded.clear();
      if (auto fed = decoder->feed(chunk, decoded); !fed) {
        decode_error = fed.error();
        return false;
      }
      chunk = decoded;
    }
    if (!write_all(part.fd(), chunk.data(), chunk.size())) {
      write_error = errno ? errno : EIO;
      return false;
    }
    written += chunk.size();
    const std::uint64_t total = decoder ? 0 : declared.value_or(0);
    if (!pacer.should_emit(written, total)) return true;
    progress(written, total, false);
    if (const std::uint64_t percent = percent_of(written, total); percent % 10 == 0)
      logging::info(kTarget, "Download progress: {}% ({:.2f} MB / {:.2f} MB)", percent, mb(written), mb(total));
    return true;
  };
  auto res = client.fetch(req);
  if (!open_error.empty()) return runtime::Err(open_error);
  if (write_error) return runtime::Err("Failed to write chunk: " + std::string(std::strerror(write_error)));
  if (!decode_error.empty()) return runtime::Err("Failed to read chunk: " + decode_error);
  if (!res) {
    if (res.error().after_head) return runtime::Err("Failed to read chunk: " + res.error().message);
    return runtime::Err("Failed to download file: " + res.error().message);
  }
  if (failed_status)
    return runtime::Err("Download failed with status " + text::status_with_reason(failed_status) + ": " +
                        decode_body_text(error_body, res->header("content-type")));
  if (declared && received != *declared)
    return runtime::Err("Failed to read chunk: the body ended after " + std::to_string(received) + " of " +
                        std::to_string(*declared) + " bytes");
  if (decoder) {
    if (auto whole = decoder->finish(); !whole) return runtime::Err("Failed to read chunk: " + whole.error());
    return Streamed{written, written};
  }
  return Streamed{written, declared.value_or(0)};
}

}  // namespace

bool ProgressPacer::should_emit(std::uint64_t done, std::uint64_t total) {
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  if (!last_) {
    last_ = now;
    if (total) last_percent_ = done * 100 / total;
    return true;
  }
  if (total == 0) {
    if (now - *last_ < interval_ * 5) return false;
  } else {
    std::uint64_t percent = done >= total ? 100 : done * 100 / total;
    if (percent <= last_percent_ || now - *last_ < interval_) return false;
    last_percent_ = percent;
  }
  last_ = now;
  return true;
}

runtime::Result<void> http_download(const Client& client, const std::string& url, const std::string& target,
                                    const Headers& given_headers, const ProgressSink& progress,
                                    const FileDownloadSettings& settings) {
  // The file is the resource as stored: see content_coding.h.
  Headers headers = given_headers;
  ask_for_identity(headers);
  PartFile part{fs::path(target)};
  std::string ranged_error;
  std::uint64_t total = 0;
  ProgressPacer ranged_pacer(settings.progress_interval);
  const ProgressSink ranged_progress = [&](std::uint64_t done, std::uint64_t of, bool completed) {
    if (ranged_pacer.should_emit(done, of)) progress(done, of, completed);
  };
  switch (try_ranged_download(client, url, headers, part, ranged_progress, settings, ranged_error, total)) {
    case RangedOutcome::Completed:
      if (auto done = part.commit(); !done) {
        logging::error(kTarget, "{}", done.error());
        return done;
      }
      progress(total, total, true);
      logging::info(kTarget, "File downloaded (ranged) to {} ({:.2f} MB)", target, mb(total));
      return {};
    case RangedOutcome::Failed:
      logging::warn(kTarget, "Ranged download failed, falling back to single stream: {}", ranged_error);
      if (part.is_open() && !part.reset())
        return runtime::Err("Failed to create file: " + std::string(std::strerror(errno)));
      break;
    case RangedOutcome::NotApplicable:
      break;
  }
  auto streamed = single_stream(client, url, target, headers, part, progress, settings);
  if (!streamed) {
    logging::error(kTarget, "{}", streamed.error());
    return runtime::Err(streamed.error());
  }
  if (auto done = part.commit(); !done) {
    logging::error(kTarget, "{}", done.error());
    return done;
  }
  progress(streamed->written, streamed->total, true);
  logging::info(kTarget, "File downloaded successfully to {} ({:.2f} MB)", target, mb(streamed->written));
  return {};
}

runtime::Result<std::string> download_target(const std::string& file_path) {
  auto resolved = ffmpeg::resolve_output_path(file_path);
  if (!resolved) return runtime::Err(resolved.error());
  return resolved->string();
}

runtime::Result<bool> download_already_there(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return false;
  if (st.st_uid != ::geteuid()) {
    std::string error = "Failed to download file: " + target + " belongs to another user";
    logging::error(kTarget, "{}", error);
    return runtime::Err(error);
  }
  std::error_code ec;
  if (!fs::exists(fs::path(target), ec)) return false;
  logging::info(kTarget, "File already exists at {}, skipping download", target);
  return true;
}

runtime::Result<void> download_file_task(const shell::App& app, const std::string& url, const std::string& given_path,
                                         const std::optional<HeaderMap>& headers) {
  auto target = download_target(given_path);
  if (!target) return runtime::Err(target.error());
  const std::string& file_path = *target;
  auto there = download_already_there(file_path);
  if (!there) return runtime::Err(there.error());
  if (*there) return {};
  if (is_m3u8_url(url)) {
    logging::info(kTarget, "Detected m3u8 URL, using HLS download: {}", rules::redact_for_log(url));
    return download_hls_with_ffmpeg(ffmpeg::tool_context(app), url, file_path);
  }
  Headers list;
  if (headers)
    for (const auto& [name, value] : *headers) list.push_back({name, value});
  // A header that cannot be sent fails the download before anything is
  // logged or requested: its text never reaches the log.
  if (auto bad = check_request_headers(list)) {
    std::string error = "Failed to download file: " + bad->message;
    logging::error(kTarget, "{}", error);
    return runtime::Err(error);
  }
  ProgressSink progress = [&](std::uint64_t done, std::uint64_t total, bool completed) {
    nlohmann::ordered_json payload;
    payload["filePath"] = file_path;
    payload["downloaded"] = done;
    payload["total"] = total;
    payload["progress"] = completed ? 100.0 : (total ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0);
    if (completed) payload["completed"] = true;
    (void)app.emit("download-progress", payload);
  };
  return http_download(shared_http_client(), url, file_path, list, progress);
}

}  // namespace app_core::downloads
