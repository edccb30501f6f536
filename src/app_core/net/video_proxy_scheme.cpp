#include "app_core/net/video_proxy_scheme.h"

#include <algorithm>
#include <optional>

#include "app_core/feature_rules.h"
#include "app_core/managed_states.h"
#include "app_core/net/client.h"
#include "app_core/video_proxy.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "text/http_status.h"
#include "text/utf8.h"

namespace app_core {
namespace {

constexpr std::string_view kTarget = "app_core";
// A read of the body returns about this much (less at the end).
constexpr std::size_t kChunkBytes = 256u << 10;
// The client hands the body over in pieces of at most this much.
constexpr std::size_t kReceiveBufferBytes = 256u << 10;

void log_answer(long status, const std::string& final_url, const std::optional<std::string>& content_type,
                const std::optional<std::string>& content_length) {
  logging::info(kTarget, "[VideoProxy Protocol] Response status: {}", text::status_with_reason(status));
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

// One upstream transfer through the shared HTTP client (its routes, CA
// bundle and redirect rules). Nothing runs it in the background: whoever
// needs the next bytes drives it on their own thread, first the handler until
// the answer can go out, then the web view's reads of the body. Each read
// gathers one chunk straight from the connection, so the body is copied
// once, no thread waits for another, and a paused player holds only the
// connection (the upstream's flow control stops the sender).
struct Transfer {
  explicit Transfer(std::unique_ptr<net::BodyStream> s) : stream(std::move(s)) {}
  std::unique_ptr<net::BodyStream> stream;
  std::string prefetched;  // the first bytes, gathered before the answer
  std::uint64_t total = 0;
  bool end_logged = false;
};

shell::Headers answer_headers(const net::ResponseHead& head) {
  shell::Headers headers;
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range"}) {
    auto v = net::find_header(head.headers, name);
    if (v && is_printable_header_value(*v)) headers.emplace_back(name, *v);
  }
  headers.emplace_back("Accept-Ranges", "bytes");
  return headers;
}

// The transfer's last log line, written once when its body has ended.
void log_end(Transfer& t) {
  if (t.end_logged) return;
  t.end_logged = true;
  if (!t.stream->ended()) {
    logging::info(kTarget, "[VideoProxy Protocol] Player closed the stream after {} bytes", t.total);
  } else if (t.stream->error()) {
    // The answer has gone out: the stream ends short of its Content-Length.
    logging::error(kTarget, "[VideoProxy Protocol] Failed to read body: {}", t.stream->error()->message);
  } else {
    logging::info(kTarget, "[VideoProxy Protocol] Response: {} bytes, status: {}", t.total,
                  text::status_with_reason(t.stream->head().status));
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
    if (tr.stream->ended()) {
      log_end(tr);
      return std::nullopt;
    }
    std::string chunk;
    chunk.reserve(kChunkBytes + kReceiveBufferBytes);
    tr.stream->read(chunk, kChunkBytes);
    tr.total += chunk.size();
    if (chunk.empty()) {
      log_end(tr);
      return std::nullopt;
    }
    return chunk;
  };
}

void run_transfer(const std::string& url, const std::optional<std::string>& range, const VideoProxyOptions& options,
                  shell::SchemeResponder responder) {
  net::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kProxyUserAgent)},
                     {"Accept", "*/*"},
                     {"Accept-Language", "en-US,en;q=0.9"},
                     {"Origin", options.origin},
                     {"Referer", options.origin + "/"}};
  if (range) request.headers.push_back({"Range", *range});
  // The site the media plays for is no secret: a media host's CDN may check it.
  request.cross_origin_headers.push_back("Origin");
  request.connect_timeout = options.connect_timeout;
  request.stall_timeout = options.read_timeout;
  auto opened = net::shared_http_client().open(request);
  if (!opened) {
    logging::error(kTarget, "[VideoProxy Protocol] Request failed: {}", opened.error().message);
    responder.respond(text_response(502, "Proxy Error: " + opened.error().message));
    return;
  }
  auto t = std::make_shared<Transfer>(std::move(*opened));
  net::BodyStream& stream = *t->stream;
  std::string first;
  first.reserve(options.prefetch_bytes + kReceiveBufferBytes);
  stream.read(first, std::max<std::size_t>(options.prefetch_bytes, 1));
  t->total = first.size();
  // The head has arrived whatever became of the body: it is logged first.
  const net::ResponseHead& head = stream.head();
  log_answer(head.status, head.url, net::find_header(head.headers, "content-type"),
             net::find_header(head.headers, "content-length"));
  if (stream.ended() && stream.error()) {
    t->end_logged = true;
    logging::error(kTarget, "[VideoProxy Protocol] Failed to read body: {}", stream.error()->message);
    responder.respond(text_response(502, "Read Error: " + stream.error()->message));
    return;
  }

  shell::SchemeResponse r;
  r.status = head.status;
  r.headers = answer_headers(head);
  if (stream.ended()) {
    // The whole body arrived within the prefetch: one plain answer.
    t->end_logged = true;
    logging::info(kTarget, "[VideoProxy Protocol] Response: {} bytes, status: {}", first.size(),
                  text::status_with_reason(head.status));
    if (first.size() < 1000 && text::utf8::is_valid(first))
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

  // Until the answer goes out the transfer may wait on a slow host: it runs
  // on the stream pool, never on a blocking thread that commands need.
  runtime::spawn_stream([url = std::move(*url), range = std::move(range), options,
                         responder = std::move(responder)]() mutable {
    run_transfer(url, range, options, std::move(responder));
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
