#include "app_core/video_proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "app_core/feature_rules.h"
#include "app_core/managed_states.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace app_core {
namespace {

constexpr std::string_view kTarget = "app_core";
using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunkBytes = 256u << 10;
constexpr auto kPartialChunkWait = std::chrono::milliseconds(2);

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 1 : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 3 : 4;
    if (extra == 4 || (extra > 0 && i + extra >= s.size())) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

void log_answer(long status, const std::string& final_url, const std::optional<std::string>& content_type,
                const std::optional<std::string>& content_length) {
  logging::info(kTarget, "[VideoProxy Protocol] Response status: {}", status_with_reason(status));
  logging::info(kTarget, "[VideoProxy Protocol] Final URL (after redirects): {}",
                cut_at_char_boundary(rules::redact_for_log(final_url), 100));
  if (content_type) logging::info(kTarget, "[VideoProxy Protocol] Content-Type: {}", logging::quoted(*content_type));
  if (content_length)
    logging::info(kTarget, "[VideoProxy Protocol] Content-Length: {}", logging::quoted(*content_length));
}

shell::SchemeResponse text_response(int status, std::string body) {
  shell::SchemeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One upstream transfer, shared by the curl thread and the body reader.
struct Transfer {
  VideoProxyOptions options;
  shell::SchemeResponder responder;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  std::uint64_t total = 0;
  bool responded = false;
  bool finished = false;
  bool reader_gone = false;

  // The current response's headers (reset at every status line).
  long block_status = 0;
  bool block_complete = false;
  bool body_started = false;
  std::optional<std::string> content_type, content_length, content_range;

  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dlnow = 0;
  std::optional<std::string> abort_reason;

  Transfer(VideoProxyOptions o, shell::SchemeResponder r) : options(std::move(o)), responder(std::move(r)) {}
};

// Dropped with the last copy of the body reader: the web view is gone.
struct ReaderGuard {
  explicit ReaderGuard(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
  ReaderGuard(const ReaderGuard&) = delete;
  ReaderGuard& operator=(const ReaderGuard&) = delete;
  std::shared_ptr<Transfer> transfer;
  ~ReaderGuard() {
    std::lock_guard lock(transfer->mutex);
    transfer->reader_gone = true;
    transfer->changed.notify_all();
  }
};

shell::Headers answer_headers(const Transfer& t) {
  shell::Headers headers;
  auto add = [&](const char* name, const std::optional<std::string>& v) {
    if (v && is_printable_header_value(*v)) headers.emplace_back(name, *v);
  };
  add("Content-Type", t.content_type);
  add("Content-Length", t.content_length);
  add("Content-Range", t.content_range);
  headers.emplace_back("Accept-Ranges", "bytes");
  return headers;
}

// Called with the lock held once enough body has arrived: answers with the
// status, the headers and a reader that drains the queue.
void respond_streaming(const std::shared_ptr<Transfer>& t, long status) {
  t->responded = true;
  shell::SchemeResponse r;
  r.status = static_cast<int>(status);
  r.headers = answer_headers(*t);
  auto guard = std::make_shared<ReaderGuard>(t);
  r.stream = [guard]() -> std::optional<std::string> {
    Transfer& tr = *guard->transfer;
    std::unique_lock lock(tr.mutex);
    tr.changed.wait(lock, [&] { return !tr.chunks.empty() || tr.finished; });
    // A chunk still filling is taken after a short wait, so a fast transfer
    // hands over whole chunks and a slow one still flows.
    if (tr.chunks.size() == 1 && !tr.finished)
      tr.changed.wait_for(lock, kPartialChunkWait, [&] { return tr.chunks.size() > 1 || tr.finished; });
    if (tr.chunks.empty()) return std::nullopt;
    std::string out = std::move(tr.chunks.front());
    tr.chunks.pop_front();
    tr.queued -= out.size();
    tr.changed.notify_all();
    return out;
  };
  auto responder = t->responder;
  // The responder may hand the answer on at once; not under our lock.
  t->mutex.unlock();
  responder.respond(std::move(r));
  t->mutex.lock();
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t->mutex);
  t->last_activity = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    t->block_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->block_complete = false;
    t->content_type.reset();
    t->content_length.reset();
    t->content_range.reset();
    return size * n;
  }
  if (line.empty()) {
    t->block_complete = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto name = line.substr(0, colon);
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (iequals(name, "content-type")) t->content_type = std::string(value);
  else if (iequals(name, "content-length")) t->content_length = std::string(value);
  else if (iequals(name, "content-range")) t->content_range = std::string(value);
  return size * n;
}

struct WriteContext {
  std::shared_ptr<Transfer> transfer;
  CURL* curl = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& ctx = *static_cast<WriteContext*>(user);
  auto& t = ctx.transfer;
  const std::size_t bytes = size * n;
  std::unique_lock lock(t->mutex);
  if (t->reader_gone) return 0;
  t->body_started = true;
  // Pieces are gathered into chunks of `kChunkBytes`, so the reader takes
  // whole chunks without copying them again.
  const bool was_empty = t->chunks.empty();
  bool started = false;
  if (was_empty || t->chunks.back().size() + bytes > kChunkBytes) {
    t->chunks.emplace_back();
    t->chunks.back().reserve(std::max(kChunkBytes, bytes));
    started = true;
  }
  t->chunks.back().append(data, bytes);
  // The reader waits either for any data or for a full chunk.
  const bool wake_reader = was_empty || (started && t->chunks.size() == 2);
  t->queued += bytes;
  t->total += bytes;
  if (!t->responded && t->queued >= t->options.prefetch_bytes) {
    long status = 0;
    char* effective = nullptr;
    curl_easy_getinfo(ctx.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(ctx.curl, CURLINFO_EFFECTIVE_URL, &effective);
    auto content_type = t->content_type, content_length = t->content_length;
    lock.unlock();
    log_answer(status, effective ? effective : "", content_type, content_length);
    lock.lock();
    respond_streaming(t, status);  // the lock is held again on return
  }
  if (wake_reader) t->changed.notify_all();
  if (t->responded && t->queued > t->options.buffer_bytes) {
    // Resume at half the buffer, so the two threads do not wake each other
    // for every chunk.
    bool room = t->changed.wait_for(lock, t->options.consumer_timeout,
                                    [&] { return t->queued <= t->options.buffer_bytes / 2 || t->reader_gone; });
    if (t->reader_gone) return 0;
    if (!room) {
      t->abort_reason = "the player stopped reading";
      return 0;
    }
  }
  t->last_activity = Clock::now();  // time spent waiting for the reader is no upstream stall
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mutex);
  if (t->reader_gone) return 1;
  auto now = Clock::now();
  if (dlnow != t->last_dlnow) {
    t->last_dlnow = dlnow;
    t->last_activity = now;
  } else if (now - t->last_activity > t->options.read_timeout) {
    t->abort_reason = fmt::format("Operation timed out after {} milliseconds with no data received",
                                  t->options.read_timeout.count());
    return 1;
  }
  return 0;
}

void run_transfer(const std::shared_ptr<Transfer>& t, const std::string& url, const std::optional<std::string>& range) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) {
    logging::error(kTarget, "[VideoProxy Protocol] Request failed: {}", "cannot create HTTP client");
    t->responder.respond(text_response(502, "Proxy Error: cannot create HTTP client"));
    return;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("User-Agent: " + std::string(kProxyUserAgent)).c_str());
  headers = curl_slist_append(headers, "Accept: */*");
  headers = curl_slist_append(headers, "Accept-Language: en-US,en;q=0.9");
  headers = curl_slist_append(headers, ("Origin: " + t->options.origin).c_str());
  headers = curl_slist_append(headers, ("Referer: " + t->options.origin + "/").c_str());
  if (range) headers = curl_slist_append(headers, ("Range: " + *range).c_str());

  WriteContext ctx{t, curl};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, t->options.max_redirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t.get());

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  std::string final_url = effective ? effective : url;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  std::unique_lock lock(t->mutex);
  std::string error;
  if (code != CURLE_OK) {
    error = t->abort_reason ? *t->abort_reason : (error_buffer[0] ? error_buffer : curl_easy_strerror(code));
  }
  // An answer arrived when the final response's headers were complete: a
  // redirect whose hop failed or was one too many is no answer.
  const bool answered = code == CURLE_OK || t->body_started ||
                        (t->block_complete && !(t->block_status >= 300 && t->block_status < 400) && t->block_status >= 200);
  if (!t->responded && (code != CURLE_OK || t->reader_gone)) {
    t->finished = true;
    t->changed.notify_all();
    lock.unlock();
    if (!answered) {
      logging::error(kTarget, "[VideoProxy Protocol] Request failed: {}", error);
      t->responder.respond(text_response(502, "Proxy Error: " + error));
    } else {
      logging::error(kTarget, "[VideoProxy Protocol] Failed to read body: {}", error);
      t->responder.respond(text_response(502, "Read Error: " + error));
    }
    return;
  }

  const bool streamed = t->responded;
  if (!streamed) {
    // The whole body arrived within the prefetch: one plain answer.
    std::string body;
    body.reserve(t->queued);
    for (auto& c : t->chunks) body += c;
    t->chunks.clear();
    t->queued = 0;
    t->finished = true;
    shell::SchemeResponse r;
    r.status = static_cast<int>(status);
    r.headers = answer_headers(*t);
    auto content_type = t->content_type, content_length = t->content_length;
    lock.unlock();
    log_answer(status, final_url, content_type, content_length);
    logging::info(kTarget, "[VideoProxy Protocol] Response: {} bytes, status: {}", body.size(),
                  status_with_reason(status));
    if (body.size() < 1000 && valid_utf8(body))
      logging::warn(kTarget, "[VideoProxy Protocol] Small response body: {}", body);
    r.body = std::move(body);
    t->responder.respond(std::move(r));
    return;
  }
  t->finished = true;
  const auto total = t->total;
  const bool reader_gone = t->reader_gone;
  t->changed.notify_all();
  lock.unlock();
  if (reader_gone) {
    logging::info(kTarget, "[VideoProxy Protocol] Player closed the stream after {} bytes", total);
  } else if (code != CURLE_OK) {
    // The answer has gone out: the stream ends short of its Content-Length.
    logging::error(kTarget, "[VideoProxy Protocol] Failed to read body: {}", error);
  } else {
    logging::info(kTarget, "[VideoProxy Protocol] Response: {} bytes, status: {}", total, status_with_reason(status));
  }
}

}  // namespace

std::string videoproxy_token(std::string_view uri) {
  std::string_view path;
  auto sep = uri.find("://");
  if (sep != std::string_view::npos) {
    auto rest = uri.substr(sep + 3);
    auto slash = rest.find_first_of("/?#");
    path = slash == std::string_view::npos || rest[slash] != '/' ? std::string_view() : rest.substr(slash);
  } else {
    auto colon = uri.find(':');
    path = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  }
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

bool is_printable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string status_with_reason(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {410, "Gone"}, {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : reasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return fmt::format("{} <unknown status code>", status);
}

void videoproxy_protocol_handler(const std::shared_ptr<ProxyUrlMap>& map, shell::SchemeRequest request,
                                 shell::SchemeResponder responder, const VideoProxyOptions& options) {
  const std::string token = videoproxy_token(request.uri);
  logging::info(kTarget, "[VideoProxy Protocol] Request for token: {}", token);
  auto url = map->read([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(token);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!url) {
    logging::error(kTarget, "[VideoProxy Protocol] Token not found: {}", token);
    responder.respond(text_response(404, "Not Found"));
    return;
  }
  logging::info(kTarget, "[VideoProxy Protocol] Proxying to: {}", cut_at_char_boundary(rules::redact_for_log(*url), 80));
  std::optional<std::string> range = request.header("range");
  if (range && !is_printable_header_value(*range)) range.reset();
  if (range) logging::info(kTarget, "[VideoProxy Protocol] Range header: {}", *range);

  auto transfer = std::make_shared<Transfer>(options, std::move(responder));
  // A stream may sit paused for minutes: it runs on the stream pool, never
  // on a blocking thread that commands need.
  runtime::spawn_stream([transfer, url = std::move(*url), range] { run_transfer(transfer, url, range); });
}

shell::SchemeHandler videoproxy_protocol_closure(std::shared_ptr<ProxyUrlMap> map, VideoProxyOptions options) {
  return [map = std::move(map), options = std::move(options)](const shell::App&, shell::SchemeRequest request,
                                                             shell::SchemeResponder responder) {
    runtime::spawn([map, options, request = std::move(request), responder = std::move(responder)]() mutable {
      videoproxy_protocol_handler(map, std::move(request), std::move(responder), options);
    });
  };
}

}  // namespace app_core
