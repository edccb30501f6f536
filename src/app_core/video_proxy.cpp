#include "app_core/video_proxy.h"
#include "text/ascii.h"

#include <curl/curl.h>

#include <algorithm>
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
// A read of the body returns about this much (less at the end).
constexpr std::size_t kChunkBytes = 256u << 10;
// libcurl hands the body over in pieces of at most this much.
constexpr std::size_t kReceiveBufferBytes = 256u << 10;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// One upstream transfer. Nothing runs it in the background: whoever needs
// the next bytes drives the transfer on their own thread, first the handler
// until the answer can go out, then the web view's reads of the body. Each
// read gathers one chunk straight from the connection, so the body is copied
// once, no thread waits for another, and a paused player holds only the
// connection (the upstream's flow control stops the sender).
struct Transfer {
  VideoProxyOptions options;
  std::string url;
  std::optional<std::string> range;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  // The current response's headers (reset at every status line).
  long block_status = 0;
  bool block_complete = false;
  bool body_started = false;
  std::optional<std::string> content_type, content_length, content_range;

  // Where the body goes while a read drives the transfer, and how much it
  // takes before the transfer pauses until the next read.
  std::string* sink = nullptr;
  std::size_t sink_goal = 0;
  bool paused = false;
  std::string prefetched;  // the first bytes, gathered before the answer
  std::uint64_t total = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool end_logged = false;

  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dlnow = 0;
  std::optional<std::string> abort_reason;

  Transfer(VideoProxyOptions o, std::string u, std::optional<std::string> r)
      : options(std::move(o)), url(std::move(u)), range(std::move(r)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(request_headers);
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  std::string final_url() const {
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? effective : url;
  }
  std::string error() const {
    if (abort_reason) return *abort_reason;
    return error_buffer[0] ? error_buffer : curl_easy_strerror(result);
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

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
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
  if (text::ascii_iequals(name, "content-type")) t->content_type = std::string(value);
  else if (text::ascii_iequals(name, "content-length")) t->content_length = std::string(value);
  else if (text::ascii_iequals(name, "content-range")) t->content_range = std::string(value);
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  t->body_started = true;
  // A full chunk is waiting: libcurl keeps this piece and hands it over
  // again when the next read resumes the transfer.
  if (!t->sink || t->sink->size() >= t->sink_goal) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->sink->append(data, bytes);
  t->total += bytes;
  t->last_activity = Clock::now();
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (dlnow != t->last_dlnow) {
    t->last_dlnow = dlnow;
    t->last_activity = now;
  } else if (!t->paused && now - t->last_activity > t->options.read_timeout) {
    t->abort_reason = fmt::format("Operation timed out after {} milliseconds with no data received",
                                  t->options.read_timeout.count());
    return 1;
  }
  return 0;
}

bool start_transfer(Transfer& t) {
  init_curl_once();
  t.multi = curl_multi_init();
  t.easy = curl_easy_init();
  if (!t.multi || !t.easy) return false;
  auto& h = t.request_headers;
  h = curl_slist_append(h, ("User-Agent: " + std::string(kProxyUserAgent)).c_str());
  h = curl_slist_append(h, "Accept: */*");
  h = curl_slist_append(h, "Accept-Language: en-US,en;q=0.9");
  h = curl_slist_append(h, ("Origin: " + t.options.origin).c_str());
  h = curl_slist_append(h, ("Referer: " + t.options.origin + "/").c_str());
  if (t.range) h = curl_slist_append(h, ("Range: " + *t.range).c_str());

  CURL* curl = t.easy;
  curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, t.options.max_redirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferBytes));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  return curl_multi_add_handle(t.multi, t.easy) == CURLM_OK;
}

// Drives the transfer on the calling thread until `sink` holds at least
// `goal` bytes or the transfer has ended.
void pump(Transfer& t, std::string& sink, std::size_t goal) {
  t.sink = &sink;
  t.sink_goal = goal;
  // Time without a read is no upstream stall.
  t.last_activity = Clock::now();
  if (t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);  // hands over the piece held back
  }
  while (!t.done && sink.size() < goal) {
    int running = 0;
    CURLMcode code = curl_multi_perform(t.multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        t.done = true;
        t.result = message->data.result;
      }
    }
    if (code != CURLM_OK && !t.done) {
      t.done = true;
      t.result = CURLE_RECV_ERROR;
      t.abort_reason = curl_multi_strerror(code);
    }
    if (t.done || sink.size() >= goal) break;
    // Wakes on data or libcurl's own timers; the time-out only bounds how
    // late a stall is noticed.
    curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  t.sink = nullptr;
}

// The transfer's last log line, written once when its body has ended.
void log_end(Transfer& t) {
  if (t.end_logged) return;
  t.end_logged = true;
  if (!t.done) {
    logging::info(kTarget, "[VideoProxy Protocol] Player closed the stream after {} bytes", t.total);
  } else if (t.result != CURLE_OK) {
    // The answer has gone out: the stream ends short of its Content-Length.
    logging::error(kTarget, "[VideoProxy Protocol] Failed to read body: {}", t.error());
  } else {
    logging::info(kTarget, "[VideoProxy Protocol] Response: {} bytes, status: {}", t.total,
                  status_with_reason(t.status()));
  }
}

// Dropped with the last copy of the body reader: the web view is done with
// the body, so the connection closes.
struct ReaderGuard {
  explicit ReaderGuard(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
  ReaderGuard(const ReaderGuard&) = delete;
  ReaderGuard& operator=(const ReaderGuard&) = delete;
  ~ReaderGuard() { log_end(*transfer); }
  std::shared_ptr<Transfer> transfer;
};

shell::BodyReader body_reader(std::shared_ptr<Transfer> t) {
  auto guard = std::make_shared<ReaderGuard>(std::move(t));
  return [guard]() -> std::optional<std::string> {
    Transfer& tr = *guard->transfer;
    if (!tr.prefetched.empty()) return std::exchange(tr.prefetched, std::string());
    if (tr.done) {
      log_end(tr);
      return std::nullopt;
    }
    std::string chunk;
    chunk.reserve(kChunkBytes + kReceiveBufferBytes);
    pump(tr, chunk, kChunkBytes);
    if (chunk.empty()) {
      log_end(tr);
      return std::nullopt;
    }
    return chunk;
  };
}

void run_transfer(const std::shared_ptr<Transfer>& t, shell::SchemeResponder responder) {
  if (!start_transfer(*t)) {
    logging::error(kTarget, "[VideoProxy Protocol] Request failed: {}", "cannot create HTTP client");
    responder.respond(text_response(502, "Proxy Error: cannot create HTTP client"));
    return;
  }
  std::string first;
  first.reserve(t->options.prefetch_bytes + kReceiveBufferBytes);
  pump(*t, first, std::max<std::size_t>(t->options.prefetch_bytes, 1));

  if (t->done && t->result != CURLE_OK) {
    // An answer arrived when the final response's headers were complete: a
    // redirect whose hop failed or was one too many is no answer.
    const bool answered = t->body_started || (t->block_complete && t->block_status >= 200 &&
                                              !(t->block_status >= 300 && t->block_status < 400));
    const std::string error = t->error();
    t->end_logged = true;
    if (!answered) {
      logging::error(kTarget, "[VideoProxy Protocol] Request failed: {}", error);
      responder.respond(text_response(502, "Proxy Error: " + error));
    } else {
      logging::error(kTarget, "[VideoProxy Protocol] Failed to read body: {}", error);
      responder.respond(text_response(502, "Read Error: " + error));
    }
    return;
  }

  const long status = t->status();
  log_answer(status, t->final_url(), t->content_type, t->content_length);
  shell::SchemeResponse r;
  r.status = static_cast<int>(status);
  r.headers = answer_headers(*t);
  if (t->done) {
    // The whole body arrived within the prefetch: one plain answer.
    t->end_logged = true;
    logging::info(kTarget, "[VideoProxy Protocol] Response: {} bytes, status: {}", first.size(),
                  status_with_reason(status));
    if (first.size() < 1000 && valid_utf8(first))
      logging::warn(kTarget, "[VideoProxy Protocol] Small response body: {}", first);
    r.body = std::move(first);
  } else {
    t->prefetched = std::move(first);
    r.stream = body_reader(t);
  }
  // From here on the web view's reads drive the transfer, possibly at once
  // on another thread: this task touches it no more.
  responder.respond(std::move(r));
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

  auto transfer = std::make_shared<Transfer>(options, std::move(*url), std::move(range));
  // Until the answer goes out the transfer may wait on a slow host: it runs
  // on the stream pool, never on a blocking thread that commands need.
  runtime::spawn_stream([transfer, responder = std::move(responder)]() mutable {
    run_transfer(transfer, std::move(responder));
  });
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
