/*
 * Runs HTTP requests over libcurl and follows redirects itself, so that each hop can be checked
 * against the client's rules. A request takes a slot (a multi and an easy handle) from a pool;
 * run_chain then loops over hops, each set up by start_hop, driven on the calling thread by drive
 * and judged by end_hop. fetch returns the finished response, while open stops once the final head
 * is in and lets BodyStream::read continue the transfer. Slots share DNS results and TLS sessions
 * but keep their own connections.
 */
#include "app_core/net/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app_core/net/client_rules.h"
#include "app_core/net/content_coding.h"
#include "app_core/net/policies.h"
#include "app_core/net/transfer.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "text/ascii.h"

namespace app_core::net {

using namespace transfer;

namespace {

constexpr std::string_view kTarget = "app_core::network";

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


}  // namespace

// ---- the client ----

struct Client::Impl {
  ClientOptions options;
  NetSettings settings;
  std::string setup_error;  // non-empty: every request fails with it
  std::vector<X509*> extra_cas;
  // libcurl keeps a pointer to this list and does not copy it, so it must outlive the transfers
  // that use it.
  SlistPtr connect_to;
  bool proxy = false;

  CURLSH* share = nullptr;
  // libcurl does not lock shared data by itself; each kind of data has its mutex here, picked by
  // the curl_lock_data index.
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  std::mutex pool_mutex;
  std::vector<Slot> idle;

  // A failed setup does not throw: it is kept in setup_error, and run_chain returns it before
  // touching the network. The proxy flag is worked out once here, so it does not follow later
  // changes of the environment.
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
    // The share keeps this raw pointer, so an Impl must stay at one address; the client holds it
    // through a shared_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    // Order matters: pooled easy handles are still attached to the share, and curl_share_cleanup
    // refuses to free it while a handle uses it.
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

  // libcurl calls this with the TLS context it is about to use. The store takes its own reference
  // to each certificate, so extra_cas keeps its ownership and the destructor still has to free
  // them.
  static CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* x : self->extra_cas) X509_STORE_add_cert(store, x);  // duplicates are harmless
    return CURLE_OK;
  }

  // Prefers the slot returned last, whose connections are the likeliest to be still open. New
  // handles are made outside the lock; either may be null, which run_chain checks.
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

  // The reset clears the options and the pointers into the hop but keeps the connections, which
  // live in the multi handle. When 16 slots are already idle, this one is destroyed and its
  // connections close.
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
    // On the heap because the hop points at it: the chain can then be moved without changing the
    // address.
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

// Zero or less means no limit: tighter(0, 30 s) is 30 s, tighter(15 s, 30 s) is 15 s, and two
// unset limits stay unset.
Millis tighter(Millis a, Millis b) {
  if (a.count() <= 0) return b;
  if (b.count() <= 0) return a;
  return std::min(a, b);
}

}  // namespace

// Prepares the easy handle for one hop and adds it to the multi handle; drive then moves the data.
// The handle must come in freshly reset, since options left from an earlier hop, such as its
// method or proxy, are not cleared here.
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
  // Redirects are left to run_chain, which applies the redirect rules and adjusts method and
  // headers between hops.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.error_buffer);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  // Without this the header callback would also see a proxy's answer to CONNECT and could take it
  // for the site's response.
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
  // An empty string turns proxies off entirely, environment variables included. It comes after the
  // upper-case variable's proxy so that it overrides it.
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
    // The deadline covers all hops, so each gets what is left. Zero must not reach libcurl, where
    // it means no time-out; a remainder under 1 ms rounds down to 0 and counts as expired.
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
      // The announced length comes from the request and not from the file, so the two must agree;
      // end_hop reports a file that turns out shorter.
      hop.upload_total = request.body_file_size;
    } else {
      hop.bytes = request.body;
      hop.upload_total = request.body.size();
    }
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &hop);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &hop);
    // Both branches state the length up front, so the body need not be sent in chunks of unknown
    // total. PATCH is a POST with another verb.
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
  // Drops the "Expect: 100-continue" header that libcurl adds to larger bodies, and with it the
  // wait for the server's go-ahead.
  if (sends_body) lines.emplace_back("Expect:");
  // libcurl does not copy this list either, so the hop owns it for as long as the transfer runs.
  hop.header_list = make_slist(lines);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop.header_list.get());
  hop.last_activity = Clock::now();
  if (curl_multi_add_handle(slot.multi.get(), e) != CURLM_OK)
    return tl::unexpected(make_error(ErrorKind::Protocol, options.name + ": cannot start a transfer"));
  return {};
}

// Each round checks for a stall and a cancel, lets libcurl work, collects the result and then
// sleeps until a socket is ready, a wake-up comes or poll_ms passes. Returning with hop.done false
// means that enough held and the transfer can be driven again later. The easy handle stays on its
// multi handle until end_hop removes it.
CURLcode Client::Impl::drive(Slot& slot, Hop& hop, const Request& request, const std::function<bool()>& enough) {
  // Runs on this thread; a cancel wakes the poll at once.
  auto waker = std::make_shared<Waker>();
  waker->multi = slot.multi.get();
  std::atomic<bool>& cancelled = hop.cancel_flag;
  if (request.cancel.cancelled()) cancelled = true;
  // The callback may run on another thread, hence the atomic flag. It shares ownership of the
  // waker, which therefore lives as long as the callback does.
  auto registration = request.cancel.on_cancel([&cancelled, waker] {
    cancelled = true;
    waker->wake();
  });
  CURL* e = slot.easy.get();
  CURLM* m = slot.multi.get();
  CURLcode rc = CURLE_OK;
  // Polls at a quarter of the stall limit, kept between 10 ms and 1 s, so that a stall is noticed
  // soon after it is due: a 2 s limit polls every 500 ms, and 60 s would give 15 s and is cut to 1
  // s.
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
    // Also ends the loop when nothing is running and no message was left; otherwise it would go on
    // polling for nothing.
    if (running == 0) hop.done = true;
    // Tested after the work and before the sleep, so data already at hand is returned without
    // waiting.
    if (hop.done || (enough && enough())) break;
    curl_multi_poll(m, nullptr, 0, poll_ms, nullptr);
  }
  waker->detach();
  return rc;
}

// The order of the tests decides which error the caller sees. Flags on the hop come before
// libcurl's own code, because a transfer stopped by a callback shows up there only as a general
// write or abort error. A cancel wins even over a transfer that finished at the same moment.
tl::expected<void, Error> Client::Impl::end_hop(Slot& slot, Hop& hop, const Request& request, CURLcode rc) {
  curl_multi_remove_handle(slot.multi.get(), slot.easy.get());
  // The buffer belongs to the hop, which may be destroyed while the handle lives on in the pool;
  // its text can still be read below.
  curl_easy_setopt(slot.easy.get(), CURLOPT_ERRORBUFFER, nullptr);
  hop.file_guard.reset();
  hop.file = nullptr;
  const char* error_buffer = hop.error_buffer;
  Millis total = hop.total;
  Millis stall = hop.stall;
  bool has_deadline = total.count() > 0;

  if (hop.cancel_flag) return tl::unexpected(make_error(ErrorKind::Cancelled, "request cancelled", hop.final_head));
  if (hop.bad_length) return tl::unexpected(make_error(ErrorKind::Protocol, "invalid Content-Length"));
  // An encoded body refused, or one whose coding could not be undone.
  if (!hop.coding_error.empty())
    return tl::unexpected(make_error(ErrorKind::Protocol,
                                     (hop.decoder ? "error reading response body: " : "") + hop.coding_error, true));
  // A write error with skipped or truncated set is a deliberate stop and counts as success; the
  // decoded body is still checked.
  if (rc == CURLE_OK || ((rc == CURLE_WRITE_ERROR) && (hop.skipped || hop.truncated))) {
    if (auto broken = check_decoded_body(hop))
      return tl::unexpected(make_error(ErrorKind::Protocol, "error reading response body: " + *broken, true));
    return {};
  }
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
  // A time-out within 5 ms of the deadline counts as the total one, which allows for a timer
  // firing slightly early. With a 30 s total, one at 29.997 s qualifies, while a connect time-out
  // at 15 s does not.
  if (rc == CURLE_OPERATION_TIMEDOUT && has_deadline) total_hit = Clock::now() + Millis(5) >= hop.deadline;
  return tl::unexpected(error_from_curl(rc, error_buffer, hop, total, total_hit));
}

tl::expected<void, Error> Client::Impl::run_hop(Slot& slot, const Url& url, Method method, const Headers& headers,
                                                const Request& request, Hop& hop, Clock::time_point deadline,
                                                Millis total, bool stop_at_final_head) {
  if (auto started = start_hop(slot, url, method, headers, request, hop, deadline, total); !started) return started;
  CURLcode rc = drive(slot, hop, request, [&] { return stop_at_final_head && hop.final_head; });
  // Still running: the final head is in and its body waits for the reader.
  if (!hop.done && hop.coding_error.empty()) return {};
  return end_hop(slot, hop, request, rc);
}

// Checks the request, then runs one hop per turn until a response is final. The checks come before
// a slot is taken, so their returns have nothing to give back. Once a hop has run, each exit
// returns the slot to the pool, except for a stream that is left running.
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
  // Fixed once for the whole chain, so redirects cannot extend it. With a total of zero it is just
  // the current time, and start_hop and end_hop then ignore it.
  auto deadline = Clock::now() + total;

  Chain chain;
  chain.slot = take_slot();
  Slot& slot = chain.slot;
  if (!slot.multi || !slot.easy)
    return tl::unexpected(make_error(ErrorKind::Protocol, options.name + ": cannot create a transfer"));

  Url current = *first;
  Method method = request.method;
  // The body as stored, unless the caller asks for a coding itself.
  Headers headers = request.headers;
  if (!find_header(headers, "accept-encoding")) headers.push_back({"Accept-Encoding", "identity"});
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
    // The rule applies to direct connections: with a configured route or a proxy, the socket's
    // address is not the one the URL's host stands for.
    hop.check_addresses = options.address_rule == AddressRule::PublicOnly && !route && !proxy;
    hop.direct_port = route ? 0 : current.port_or_default();
    auto ran = run_hop(slot, current, method, headers, hop_request, hop, deadline, total, stream);
    if (ran && !hop.done) {
      // The final response's head is in and its body waits for the reader.
      response.status = hop.status;
      response.reason = hop.reason;
      response.headers = hop.headers;
      response.url = current.serialize();
      // Moving the pointer leaves the hop itself where libcurl's callbacks expect it. The slot
      // stays in the chain and does not go back to the pool yet.
      chain.hop = std::move(hop_owner);
      return chain;
    }
    // The easy handle still points at this turn's hop, which is gone when the turn ends. The
    // connection stays with the multi handle, where the next hop can reuse it.
    curl_easy_reset(slot.easy.get());
    if (!ran) {
      give_back(std::move(slot));
      return tl::unexpected(ran.error());
    }

    auto location = find_header(hop.headers, "location");
    std::optional<Url> target;
    // A relative Location is resolved against the current URL. Without a usable target the
    // redirect is handed back as the final answer.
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
        // The redirect becomes the final response only now, so its head and gathered body go to
        // the caller's callbacks here, the body in one piece.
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
  // The task holds its own share of the Impl, so the Client may be destroyed while the request
  // runs.
  auto impl = impl_;
  return runtime::spawn_blocking([impl, request = std::move(request)] { return impl->fetch(request); });
}

const ClientOptions& Client::options() const { return impl_->options; }

// ---- a body read by its caller ----

struct BodyStream::State {
  // Declared first so that it is destroyed last: the chain's handles use the Impl's share and must
  // go before it.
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
// Leftover bytes keep this false after the transfer is over, so a reader that loops on it does not
// miss them.
bool BodyStream::ended() const { return state_->ended && state_->leftover.empty(); }
const std::optional<Error>& BodyStream::error() const { return state_->error; }

// Appends to out and blocks until want more bytes are there or the body ends; a leftover is handed
// over whole, whatever its length. After a failure the bytes already appended stay in out, ended()
// turns true and error() tells why.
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
  // The goal includes what out already holds: with 100 bytes there and want at 4096 it is 4196.
  hop.sink_goal = out.size() + want;
  // Time between reads is the reader's, not a stall of the sender.
  hop.last_activity = Clock::now();
  if (hop.paused) {
    // Cleared first, because resuming can call the write callback at once, and that may pause
    // again. The sink has to be in place by then for the same reason.
    hop.paused = false;
    curl_easy_pause(slot.easy.get(), CURLPAUSE_CONT);  // hands over the piece held back
  }
  CURLcode rc = st.impl->drive(slot, hop, *st.chain.request, [&] { return out.size() >= hop.sink_goal; });
  hop.sink = nullptr;
  if (!hop.done) return;
  // With ended set, the destructor leaves the slot alone and later reads return at once. end_hop
  // must come before give_back, since a pooled easy handle may not still be attached to its multi
  // handle.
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
  // Without a hop the transfer already ended inside run_chain, and its body becomes the leftover.
  // Both are taken before the chain is moved away.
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
    // A stall limit measures silence, not length: a long download can go on while data keeps
    // coming, and 60 s without any ends it.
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
    // Connecting, reading and redirects share these 8 s, since the total covers the whole chain.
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
