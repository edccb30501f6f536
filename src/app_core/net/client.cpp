#include "app_core/net/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "app_core/net/client_rules.h"
#include "app_core/net/loopback_peers.h"
#include "app_core/net/policies.h"
#include "platform/loopback.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "text/ascii.h"

namespace app_core::net {
namespace {

constexpr std::string_view kTarget = "app_core::network";
using Clock = std::chrono::steady_clock;
// What is kept of a redirect response's body (handed back on a stop).
constexpr std::size_t kRedirectBodyKeep = 64 * 1024;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool proxy_env_set() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (env_value(name)) return true;
  return false;
}

// libcurl reads the proxy of an http URL from the lower-case "http_proxy"
// only; the upper-case name counts as well, as for every other scheme.
// (libcurl still applies NO_PROXY to a proxy given this way.)
const char* upper_case_http_proxy(const Url& url) {
  if (url.scheme() != "http" || env_value("http_proxy")) return nullptr;
  return env_value("HTTP_PROXY");
}

// ---- libcurl handles ----

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

SlistPtr make_slist(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& l : lines) {
    curl_slist* next = curl_slist_append(list, l.c_str());
    if (!next) break;
    list = next;
  }
  return SlistPtr(list);
}

// A transfer slot: one multi handle with its easy handle. The multi handle
// keeps the connection cache, so a slot returned to its client's pool keeps
// its connections alive for the next request.
struct Slot {
  MultiPtr multi;
  EasyPtr easy;
};

// The wake-up of a running transfer, safe against a cancel that races the
// end of the transfer.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
};

// ---- one hop ----

struct Hop {
  // in
  const Request* request = nullptr;
  bool check_addresses = false;
  // The port of the request's own authority when it is reached directly
  // (no proxy, no test route): a loopback listener there must be the user's.
  int direct_port = 0;
  // upload source
  FILE* file = nullptr;
  std::string_view bytes;
  std::uint64_t upload_total = 0;
  std::uint64_t upload_sent = 0;
  // Bytes of the body that had gone out when the final response's head was
  // in (libcurl's count of bytes sent, not of bytes read from the source).
  std::uint64_t sent_before_answer = 0;
  CURL* easy = nullptr;
  bool file_short = false;
  // response
  int status = 0;
  std::string reason;
  Headers headers;
  bool head_done = false;
  bool redirect_candidate = false;
  bool final_head = false;  // on_head ran (or would have) for this response
  bool skipped = false;
  bool truncated = false;
  bool too_large = false;
  bool aborted = false;
  bool blocked = false;
  bool bad_length = false;  // the head declared no usable Content-Length
  std::string blocked_address;
  std::string foreign_listener;  // the refusal of another user's listener
  std::string body;
  std::string url;
  std::atomic<bool>* cancelled = nullptr;
  Clock::time_point last_activity = Clock::now();  // a byte moved either way
  bool stalled = false;

  // What the running transfer points at, kept as long as the hop.
  char error_buffer[CURL_ERROR_SIZE] = {};
  SlistPtr header_list;
  std::unique_ptr<FILE, int (*)(FILE*)> file_guard{nullptr, [](FILE* f) { return f ? std::fclose(f) : 0; }};
  std::atomic<bool> cancel_flag{false};
  Millis stall{0};
  Millis total{0};
  Clock::time_point deadline{};
  bool done = false;  // the transfer has ended, one way or another

  // A body read by the caller (`BodyStream`): the final response's body goes
  // to `sink` until it holds `sink_goal` bytes; then the transfer pauses
  // until the next read asks for more.
  bool pull = false;
  std::string* sink = nullptr;
  std::size_t sink_goal = 0;
  bool paused = false;
};

// The body length a head declares (`length`: none without a
// Content-Length). `invalid` for one that is no length (RFC 9112 section
// 6.3: not digits, more than fits in the 63 bits a transfer counts with, or
// several values that differ, in one field or in several). Such an answer is
// an error: a body read until the connection closes could be cut short
// unnoticed.
struct DeclaredLength {
  bool invalid = false;
  std::optional<std::uint64_t> length;
};

DeclaredLength declared_body_length(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    if (!text::ascii_iequals(h.name, "content-length")) continue;
    std::string_view rest = h.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim_header_space(rest.substr(0, comma));
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
      if (item.empty() || ec != std::errc() || end != item.data() + item.size() || item.front() == '+' ||
          value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return {.invalid = true};
      if (length && *length != value) return {.invalid = true};
      length = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {.length = length};
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  std::size_t whole = line.size();
  hop.last_activity = Clock::now();
  std::string_view t = trim_header_space(line);
  if (line.rfind("HTTP/", 0) == 0) {
    if (auto status = parse_status_line(t)) {
      hop.status = status->status;
      hop.reason = std::move(status->reason);
      hop.headers.clear();
    }
    hop.head_done = false;
    return whole;
  }
  if (t.empty()) {
    if (hop.status >= 100 && hop.status < 200) return whole;  // interim answer
    hop.head_done = true;
    const DeclaredLength declared = declared_body_length(hop.headers);
    if (declared.invalid) {
      hop.bad_length = true;
      return 0;
    }
    bool redirect = is_redirect_status(hop.status) && find_header(hop.headers, "location").has_value();
    hop.redirect_candidate = redirect;
    if (!redirect) {
      hop.final_head = true;
      curl_off_t sent = 0;
      if (hop.easy && curl_easy_getinfo(hop.easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > 0)
        hop.sent_before_answer = static_cast<std::uint64_t>(sent);
      const Request& req = *hop.request;
      if (req.on_head) {
        ResponseHead head{hop.status, hop.reason, hop.headers, hop.url};
        if (!req.on_head(head)) {
          hop.skipped = true;
          return 0;  // stop here: no body
        }
      }
      if (req.max_body_bytes && !req.truncate_at_cap && !req.on_body && declared.length &&
          *declared.length > req.max_body_bytes) {
        hop.too_large = true;
        return 0;
      }
    }
    return whole;
  }
  if (auto header = parse_header_line(t)) hop.headers.push_back(std::move(*header));
  return whole;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t len = size * n;
  hop.last_activity = Clock::now();
  const Request& req = *hop.request;
  if (hop.redirect_candidate) {
    std::size_t keep = std::min(len, kRedirectBodyKeep - std::min(kRedirectBodyKeep, hop.body.size()));
    hop.body.append(data, keep);
    return len;
  }
  if (hop.pull) {
    // No reader waiting, or the reader has its chunk: libcurl keeps this
    // piece and hands it over again when the next read resumes the transfer.
    if (!hop.sink || hop.sink->size() >= hop.sink_goal) {
      hop.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    hop.sink->append(data, len);
    return len;
  }
  if (req.on_body) {
    if (!req.on_body(std::string_view(data, len))) {
      hop.aborted = true;
      return 0;
    }
    return len;
  }
  if (req.max_body_bytes && hop.body.size() + len > req.max_body_bytes) {
    if (req.truncate_at_cap) {
      hop.body.append(data, req.max_body_bytes - hop.body.size());
      hop.truncated = true;
    } else {
      hop.too_large = true;
    }
    return 0;
  }
  hop.body.append(data, len);
  return len;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::uint64_t want = std::min<std::uint64_t>(size * n, hop.upload_total - hop.upload_sent);
  if (hop.request->upload_piece) want = std::min<std::uint64_t>(want, hop.request->upload_piece);
  if (want == 0) return 0;
  std::size_t got = 0;
  if (hop.file) {
    got = std::fread(buffer, 1, want, hop.file);
    if (got == 0) {
      hop.file_short = true;
      return CURL_READFUNC_ABORT;
    }
  } else {
    got = static_cast<std::size_t>(want);
    std::memcpy(buffer, hop.bytes.data() + hop.upload_sent, got);
  }
  hop.upload_sent += got;
  hop.last_activity = Clock::now();
  if (hop.request->on_upload) hop.request->on_upload(hop.upload_sent, hop.upload_total);
  return got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto& hop = *static_cast<Hop*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > hop.upload_total)
    return CURL_SEEKFUNC_CANTSEEK;
  if (hop.file && std::fseek(hop.file, static_cast<long>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
  hop.upload_sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  return hop.cancelled->load() ? 1 : 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && hop.check_addresses) {
    bool global = false;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      std::uint8_t b[4];
      std::memcpy(b, &in->sin_addr, 4);
      global = is_global_ipv4(b);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address->family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      std::uint8_t b[16];
      std::memcpy(b, &in6->sin6_addr, 16);
      global = is_global_ipv6(b);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    if (!global) {
      hop.blocked = true;
      hop.blocked_address = text;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Once connected, before anything is sent: a connection to a loopback
// address goes to whoever listens there, and any local user may listen on a
// loopback port the user's own server is not holding. The request (its
// credentials, its body) goes only to a listener of this user's.
int on_connected(void* user, char* peer_ip, char*, int peer_port, int) {
  auto& hop = *static_cast<Hop*>(user);
  if (peer_port != hop.direct_port || peer_port <= 0 || peer_port > 65535 || !platform::is_loopback_address(peer_ip))
    return CURL_PREREQFUNC_OK;
  const auto port = static_cast<std::uint16_t>(peer_port);
  if (platform::loopback_listener_owner_at(peer_ip, port) == platform::LoopbackOwner::Own) return CURL_PREREQFUNC_OK;
  hop.foreign_listener = foreign_listener_text(peer_ip, port);
  return CURL_PREREQFUNC_ABORT;
}

Error error_from_curl(CURLcode rc, const char* detail, const Hop& hop, Millis total, bool total_hit) {
  std::string text = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(rc));
  bool after = hop.final_head;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (total_hit) return make_error(ErrorKind::Timeout, "operation timed out after " + std::to_string(total.count()) + " ms", after);
      return make_error(ErrorKind::Timeout, "operation timed out: " + text, after);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return make_error(ErrorKind::Connect, "error sending request: " + text, after);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return make_error(ErrorKind::Tls, "TLS error: " + text, after);
    case CURLE_ABORTED_BY_CALLBACK:
      return make_error(ErrorKind::Cancelled, "request cancelled", after);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return make_error(ErrorKind::InvalidUrl, "invalid URL: " + text, after);
    default:
      return make_error(ErrorKind::Protocol, (after ? "error reading response body: " : "error sending request: ") + text,
                        after);
  }
}

}  // namespace

// ---- the client ----

struct Client::Impl {
  ClientOptions options;
  NetSettings settings;
  std::string setup_error;  // non-empty: every request fails with it
  std::vector<X509*> extra_cas;
  SlistPtr connect_to;
  bool proxy = false;

  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  std::mutex pool_mutex;
  std::vector<Slot> idle;

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    init_curl_once();
    settings = options.settings ? *options.settings : process_net_settings();
    std::vector<std::string> lines;
    for (const auto& c : settings.connect_to) lines.push_back(c.curl_form);
    connect_to = make_slist(lines);
    proxy = options.use_proxy && proxy_env_set();
    if (!settings.ca_bundle.empty()) load_ca_bundle();
    share = curl_share_init();
    if (!share) {
      setup_error = options.name + ": cannot create the shared state of the HTTP client";
      return;
    }
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
    for (X509* x : extra_cas) X509_free(x);
  }

  void load_ca_bundle() {
    FILE* f = std::fopen(settings.ca_bundle.c_str(), "rbe");
    if (!f) {
      setup_error = std::string("cannot read ") + kCaBundleEnv + " " + settings.ca_bundle + ": " + std::strerror(errno);
      return;
    }
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) extra_cas.push_back(x);
    std::fclose(f);
    if (extra_cas.empty()) setup_error = std::string(kCaBundleEnv) + " " + settings.ca_bundle + " holds no certificate";
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_locks[data].unlock(); }

  static CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* x : self->extra_cas) X509_STORE_add_cert(store, x);  // duplicates are harmless
    return CURLE_OK;
  }

  Slot take_slot() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        Slot s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return Slot{MultiPtr(curl_multi_init()), EasyPtr(curl_easy_init())};
  }

  void give_back(Slot s) {
    curl_easy_reset(s.easy.get());
    std::lock_guard lock(pool_mutex);
    if (idle.size() < 16) idle.push_back(std::move(s));
  }

  // The requests of one exchange, redirects followed, up to the final
  // response. For a `BodyStream` (`stream`) the final response's body stays
  // in its running transfer, which the chain then holds.
  struct Chain {
    Response response;
    std::unique_ptr<Request> request;  // the request as the last hop sent it
    std::unique_ptr<Hop> hop;          // stream: the final hop, still running
    Slot slot;                         // stream: running the final hop (goes before the hop it points at)
  };
  tl::expected<Chain, Error> run_chain(const Request& request, bool stream);
  tl::expected<Response, Error> fetch(const Request& request);
  // One hop: set up and started, then driven on this thread until it ends
  // (or, with `stop_at_final_head`, until the final response's head is in;
  // the transfer then stays running and `hop.done` is false).
  tl::expected<void, Error> run_hop(Slot& slot, const Url& url, Method method, const Headers& headers,
                                    const Request& request, Hop& hop, Clock::time_point deadline, Millis total,
                                    bool stop_at_final_head);
  tl::expected<void, Error> start_hop(Slot& slot, const Url& url, Method method, const Headers& headers,
                                      const Request& request, Hop& hop, Clock::time_point deadline, Millis total);
  // Runs the transfer until it ends or `enough` holds; `hop.done` tells which.
  CURLcode drive(Slot& slot, Hop& hop, const Request& request, const std::function<bool()>& enough);
  // Takes the ended transfer off its multi handle and reads its outcome.
  tl::expected<void, Error> end_hop(Slot& slot, Hop& hop, const Request& request, CURLcode rc);
};

namespace {

Millis tighter(Millis a, Millis b) {
  if (a.count() <= 0) return b;
  if (b.count() <= 0) return a;
  return std::min(a, b);
}

}  // namespace

tl::expected<void, Error> Client::Impl::start_hop(Slot& slot, const Url& url, Method method, const Headers& headers,
                                                  const Request& request, Hop& hop, Clock::time_point deadline,
                                                  Millis total) {
  CURL* e = slot.easy.get();
  std::string url_text = url.serialize();
  hop.url = url_text;
  hop.easy = e;
  hop.cancel_flag = request.cancel.cancelled();
  hop.cancelled = &hop.cancel_flag;
  hop.total = total;
  hop.deadline = deadline;
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (const char* proxy_url = upper_case_http_proxy(url)) curl_easy_setopt(e, CURLOPT_PROXY, proxy_url);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.error_buffer);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  if (!options.use_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Streaming bodies (downloads, streams) read in larger pieces: fewer
  // callbacks and writes.
  if (request.on_body || hop.pull) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (!extra_cas.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::add_extra_cas);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }

  Millis connect = tighter(options.connect_timeout, request.connect_timeout);
  if (connect.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (total.count() > 0) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0)
      return tl::unexpected(make_error(ErrorKind::Timeout, "operation timed out after " + std::to_string(total.count()) + " ms"));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  // The stall time-out is watched by `drive`: libcurl's low-speed limit
  // averages over seconds and fires late.
  hop.stall = tighter(options.stall_timeout, request.stall_timeout);

  // Method and body.
  if (method == Method::Head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (method == Method::Delete) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
  bool sends_body = method == Method::Put || method == Method::Post || method == Method::Patch;
  if (sends_body) {
    if (!request.body_file.empty()) {
      FILE* file = std::fopen(request.body_file.c_str(), "rbe");
      if (!file)
        return tl::unexpected(make_error(ErrorKind::File, "cannot read " + request.body_file.string() + ": " + std::strerror(errno)));
      hop.file_guard.reset(file);
      hop.file = file;
      hop.upload_total = request.body_file_size;
    } else {
      hop.bytes = request.body;
      hop.upload_total = request.body.size();
    }
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &hop);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &hop);
    if (method == Method::Put) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hop.upload_total));
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.upload_total));
      if (method == Method::Patch) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
    }
  }

  std::vector<std::string> lines;
  // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
  for (const auto& h : headers) lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  if (sends_body) lines.emplace_back("Expect:");
  hop.header_list = make_slist(lines);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop.header_list.get());
  hop.last_activity = Clock::now();
  if (curl_multi_add_handle(slot.multi.get(), e) != CURLM_OK)
    return tl::unexpected(make_error(ErrorKind::Protocol, options.name + ": cannot start a transfer"));
  return {};
}

CURLcode Client::Impl::drive(Slot& slot, Hop& hop, const Request& request, const std::function<bool()>& enough) {
  // Runs on this thread; a cancel wakes the poll at once.
  auto waker = std::make_shared<Waker>();
  waker->multi = slot.multi.get();
  std::atomic<bool>& cancelled = hop.cancel_flag;
  if (request.cancel.cancelled()) cancelled = true;
  auto registration = request.cancel.on_cancel([&cancelled, waker] {
    cancelled = true;
    waker->wake();
  });
  CURL* e = slot.easy.get();
  CURLM* m = slot.multi.get();
  CURLcode rc = CURLE_OK;
  int poll_ms = hop.stall.count() > 0 ? static_cast<int>(std::clamp<long long>(hop.stall.count() / 4, 10, 1000)) : 1000;
  while (!hop.done) {
    if (hop.stall.count() > 0 && Clock::now() - hop.last_activity > hop.stall) {
      hop.stalled = true;
      rc = CURLE_OPERATION_TIMEDOUT;
      hop.done = true;
      break;
    }
    if (cancelled) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      hop.done = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      hop.done = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        rc = msg->data.result;
        hop.done = true;
      }
    }
    if (running == 0) hop.done = true;
    if (hop.done || (enough && enough())) break;
    curl_multi_poll(m, nullptr, 0, poll_ms, nullptr);
  }
  waker->detach();
  return rc;
}

tl::expected<void, Error> Client::Impl::end_hop(Slot& slot, Hop& hop, const Request& request, CURLcode rc) {
  curl_multi_remove_handle(slot.multi.get(), slot.easy.get());
  curl_easy_setopt(slot.easy.get(), CURLOPT_ERRORBUFFER, nullptr);
  hop.file_guard.reset();
  hop.file = nullptr;
  const char* error_buffer = hop.error_buffer;
  Millis total = hop.total;
  Millis stall = hop.stall;
  bool has_deadline = total.count() > 0;

  if (hop.cancel_flag) return tl::unexpected(make_error(ErrorKind::Cancelled, "request cancelled", hop.final_head));
  if (hop.bad_length) return tl::unexpected(make_error(ErrorKind::Protocol, "invalid Content-Length"));
  if (rc == CURLE_OK || ((rc == CURLE_WRITE_ERROR) && (hop.skipped || hop.truncated))) return {};
  if (hop.blocked)
    return tl::unexpected(make_error(ErrorKind::BlockedAddress,
                                     "refused to connect to the non-public address " + hop.blocked_address));
  if (!hop.foreign_listener.empty())
    return tl::unexpected(make_error(ErrorKind::Connect, hop.foreign_listener));
  if (hop.too_large)
    return tl::unexpected(make_error(ErrorKind::TooLarge,
                                     "response body larger than " + std::to_string(request.max_body_bytes) + " bytes",
                                     hop.final_head));
  if (hop.aborted) {
    std::string why = request.abort_reason && !request.abort_reason->empty() ? *request.abort_reason
                                                                             : std::string("transfer stopped");
    return tl::unexpected(make_error(ErrorKind::Aborted, why, hop.final_head));
  }
  if (hop.file_short)
    return tl::unexpected(make_error(ErrorKind::File, "the file " + request.body_file.string() +
                                                          " became shorter during the upload"));
  if (hop.stalled)
    return tl::unexpected(make_error(ErrorKind::Timeout,
                                     "operation timed out: no data for " + std::to_string(stall.count()) + " ms",
                                     hop.final_head));
  bool total_hit = false;
  if (rc == CURLE_OPERATION_TIMEDOUT && has_deadline) total_hit = Clock::now() + Millis(5) >= hop.deadline;
  return tl::unexpected(error_from_curl(rc, error_buffer, hop, total, total_hit));
}

tl::expected<void, Error> Client::Impl::run_hop(Slot& slot, const Url& url, Method method, const Headers& headers,
                                                const Request& request, Hop& hop, Clock::time_point deadline,
                                                Millis total, bool stop_at_final_head) {
  if (auto started = start_hop(slot, url, method, headers, request, hop, deadline, total); !started) return started;
  CURLcode rc = drive(slot, hop, request, [&] { return stop_at_final_head && hop.final_head; });
  if (!hop.done) return {};
  return end_hop(slot, hop, request, rc);
}

tl::expected<Client::Impl::Chain, Error> Client::Impl::run_chain(const Request& request, bool stream) {
  if (!setup_error.empty()) return tl::unexpected(make_error(ErrorKind::Tls, setup_error));
  if (request.url.size() > kMaxUrlLength)
    return tl::unexpected(make_error(ErrorKind::InvalidUrl, "URL longer than " + std::to_string(kMaxUrlLength) + " bytes"));
  auto first = Url::parse(request.url);
  if (!first) return tl::unexpected(make_error(ErrorKind::InvalidUrl, "builder error: relative URL without a base or unreadable URL"));
  if (!first->is_http())
    return tl::unexpected(make_error(ErrorKind::InvalidUrl, "URL scheme is not allowed: " + first->scheme()));
  if (!first->username().empty() || first->password())
    return tl::unexpected(make_error(ErrorKind::InvalidUrl, "URLs with a user name or password are not requested"));
  // Checked here, before any connection: a line break in a value would
  // otherwise start a header of its own (one that could carry credentials
  // past the cross-host rule below).
  if (auto bad = check_request_headers(request.headers)) return tl::unexpected(*bad);
  if (request.cancel.cancelled()) return tl::unexpected(make_error(ErrorKind::Cancelled, "request cancelled"));

  Millis total = tighter(options.total_timeout, request.total_timeout);
  auto deadline = Clock::now() + total;

  Chain chain;
  chain.slot = take_slot();
  Slot& slot = chain.slot;
  if (!slot.multi || !slot.easy)
    return tl::unexpected(make_error(ErrorKind::Protocol, options.name + ": cannot create a transfer"));

  Url current = *first;
  Method method = request.method;
  Headers headers = request.headers;
  chain.request = std::make_unique<Request>(request);  // the body may be dropped on the way
  Request& hop_request = *chain.request;
  Response& response = chain.response;
  response.chain.push_back(current.serialize());

  for (;;) {
    auto hop_owner = std::make_unique<Hop>();
    Hop& hop = *hop_owner;
    hop.request = &hop_request;
    hop.pull = stream;
    const ConnectTo* route = settings.route_for(current.host().value_or(""), current.port_or_default());
    hop.check_addresses = options.address_rule == AddressRule::PublicOnly && !route && !proxy;
    hop.direct_port = route ? 0 : current.port_or_default();
    auto ran = run_hop(slot, current, method, headers, hop_request, hop, deadline, total, stream);
    if (ran && !hop.done) {
      // The final response's head is in and its body waits for the reader.
      response.status = hop.status;
      response.reason = hop.reason;
      response.headers = hop.headers;
      response.url = current.serialize();
      chain.hop = std::move(hop_owner);
      return chain;
    }
    curl_easy_reset(slot.easy.get());
    if (!ran) {
      give_back(std::move(slot));
      return tl::unexpected(ran.error());
    }

    auto location = find_header(hop.headers, "location");
    std::optional<Url> target;
    if (hop.redirect_candidate && location) target = Url::resolve(current, *location);
    bool follow = false;
    if (target) {
      auto decided = follow_redirect(options, hop.status, *target, response.chain);
      if (!decided) {
        give_back(std::move(slot));
        return tl::unexpected(decided.error());
      }
      follow = *decided;
    }

    if (!follow) {
      // The answer ends here: a final response, or a redirect we hand back.
      if (hop.redirect_candidate) {
        hop.redirect_candidate = false;
        hop.final_head = true;
        bool read = true;
        if (hop_request.on_head) read = hop_request.on_head(ResponseHead{hop.status, hop.reason, hop.headers, hop.url});
        if (!read) {
          hop.skipped = true;
          hop.body.clear();
        } else if (hop_request.on_body && !hop.body.empty()) {
          if (!hop_request.on_body(hop.body)) {
            give_back(std::move(slot));
            std::string why = request.abort_reason && !request.abort_reason->empty() ? *request.abort_reason
                                                                                     : std::string("transfer stopped");
            return tl::unexpected(make_error(ErrorKind::Aborted, why, true));
          }
          hop.body.clear();
        }
      }
      response.status = hop.status;
      response.reason = std::move(hop.reason);
      response.headers = std::move(hop.headers);
      response.body = std::move(hop.body);
      response.url = current.serialize();
      response.truncated = hop.truncated;
      response.body_skipped = hop.skipped;
      response.sent_before_answer = hop.sent_before_answer;
      give_back(std::move(slot));
      return chain;
    }

    // Follow: adjust method, body and headers for the next hop.
    if (auto refused = carry_across_redirect(hop.status, current, *target, method, hop_request, headers)) {
      give_back(std::move(slot));
      return tl::unexpected(*refused);
    }
    logging::debug(kTarget, "[Network] redirect {} -> {}", current.for_log(), target->for_log());
    current = *target;
    response.chain.push_back(current.serialize());
  }
}

tl::expected<Response, Error> Client::Impl::fetch(const Request& request) {
  auto chain = run_chain(request, false);
  if (!chain) return tl::unexpected(chain.error());
  return std::move(chain->response);
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Client::~Client() = default;

tl::expected<Response, Error> Client::fetch(const Request& request) const { return impl_->fetch(request); }

runtime::OneShot<tl::expected<Response, Error>> Client::fetch_async(Request request) const {
  auto impl = impl_;
  return runtime::spawn_blocking([impl, request = std::move(request)] { return impl->fetch(request); });
}

const ClientOptions& Client::options() const { return impl_->options; }

// ---- a body read by its caller ----

struct BodyStream::State {
  std::shared_ptr<Client::Impl> impl;
  Client::Impl::Chain chain;
  ResponseHead head;
  std::string leftover;  // body that came with the head (a transfer already ended)
  bool ended = false;
  std::optional<Error> error;

  ~State() {
    // Dropped mid-body: the transfer and its connection go with the slot,
    // which is not reused.
    if (!ended && chain.hop && chain.slot.multi) curl_multi_remove_handle(chain.slot.multi.get(), chain.slot.easy.get());
  }
};

BodyStream::BodyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyStream::~BodyStream() = default;

const ResponseHead& BodyStream::head() const { return state_->head; }
bool BodyStream::ended() const { return state_->ended && state_->leftover.empty(); }
const std::optional<Error>& BodyStream::error() const { return state_->error; }

void BodyStream::read(std::string& out, std::size_t want) {
  State& st = *state_;
  if (!st.leftover.empty()) {
    out += st.leftover;
    st.leftover.clear();
    return;
  }
  if (st.ended) return;
  Hop& hop = *st.chain.hop;
  Slot& slot = st.chain.slot;
  hop.sink = &out;
  hop.sink_goal = out.size() + want;
  // Time between reads is the reader's, not a stall of the sender.
  hop.last_activity = Clock::now();
  if (hop.paused) {
    hop.paused = false;
    curl_easy_pause(slot.easy.get(), CURLPAUSE_CONT);  // hands over the piece held back
  }
  CURLcode rc = st.impl->drive(slot, hop, *st.chain.request, [&] { return out.size() >= hop.sink_goal; });
  hop.sink = nullptr;
  if (!hop.done) return;
  st.ended = true;
  auto outcome = st.impl->end_hop(slot, hop, *st.chain.request, rc);
  if (!outcome) st.error = outcome.error();
  st.impl->give_back(std::move(slot));
}

tl::expected<std::unique_ptr<BodyStream>, Error> Client::open(const Request& request) const {
  Request plain = request;
  plain.on_head = nullptr;
  plain.on_body = nullptr;
  plain.max_body_bytes = 0;
  auto chain = impl_->run_chain(plain, true);
  if (!chain) return tl::unexpected(chain.error());
  auto state = std::make_unique<BodyStream::State>();
  state->impl = impl_;
  state->head = ResponseHead{chain->response.status, chain->response.reason, chain->response.headers,
                             chain->response.url};
  state->ended = !chain->hop;
  state->leftover = std::move(chain->response.body);
  state->chain = std::move(*chain);
  return std::make_unique<BodyStream>(std::move(state));
}

// ---- the process-wide clients ----

// The process-wide clients are never destroyed: requests on other threads
// may still be running while the process exits.
const Client& shared_http_client() {
  static const Client& client = *new Client([] {
    ClientOptions o;
    o.name = "shared http client";
    o.max_redirects = 10;
    o.connect_timeout = std::chrono::seconds(30);
    o.stall_timeout = std::chrono::seconds(60);
    return o;
  }());
  return client;
}

const Client& short_link_client() {
  static const Client& client = *new Client([] {
    ClientOptions o;
    o.name = "short link client";
    o.max_redirects = 10;
    o.connect_timeout = std::chrono::seconds(15);
    o.total_timeout = std::chrono::seconds(30);
    o.redirect_policy = [](int, const Url& target, const std::vector<std::string>& so_far) {
      return short_link_redirect_policy(target, so_far);
    };
    return o;
  }());
  return client;
}

const Client& public_feed_client() {
  static const Client& client = *new Client([] {
    ClientOptions o;
    o.name = "public feed client";
    o.max_redirects = 10;
    o.connect_timeout = std::chrono::seconds(8);
    o.total_timeout = std::chrono::seconds(8);
    o.address_rule = AddressRule::PublicOnly;
    o.redirect_policy = [](int, const Url& target, const std::vector<std::string>& so_far) {
      return public_feed_redirect_policy(target, so_far);
    };
    return o;
  }());
  return client;
}

}  // namespace app_core::net
