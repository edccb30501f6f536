// The system's one HTTP client. Every outbound request goes through a
// `Client`: libcurl underneath, our own redirect loop on top so each hop is
// checked, a connect and a total time-out, an idle (stall) time-out, a
// cancellation token, a body size cap, the proxy environment variables, TLS
// verified against the system's store plus VELMORA_CA_BUNDLE, and the
// VELMORA_CONNECT_TO routes (settings.h).
//
// BLOCKING: `Client::fetch` and `download_to_file` (download.h) block the
// calling thread until the exchange ends. Call them from the blocking pool
// (`runtime::spawn_blocking`), or use `fetch_async`, which does that for you;
// never call them on an async worker thread.
//
//   net::Request req;
//   req.url = "https://example.com/feed.xml";
//   req.headers = {{"Accept", "application/rss+xml"}};
//   req.max_body_bytes = 4 << 20;
//   auto res = net::shared_http_client().fetch(req);   // on the blocking pool
//   if (!res) report(res.error().message);
//   else use(res->status, res->body, res->url);
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed by the
// client, at most `ClientOptions::max_redirects` of them; before each hop the
// client's policy decides (follow, stop and hand back the redirect itself, or
// refuse). A request's secrets stay at the origin (scheme, host and port) they
// were given for: on a redirect to another origin only the headers named in
// `Request::cross_origin_headers` follow (the credentials headers never do:
// Authorization, Cookie, Cookie2, Proxy-Authorization, WWW-Authenticate, the
// service's x-api-token, x-access-token and x-refresh-token), and the Referer
// holds the previous origin alone; on the same origin the Referer is the
// previous URL without credentials and fragment. From https to http, or for a
// request that sends none (`Request::send_referer`), there is no Referer. A
// request whose body is a secret (`Request::secret_body`) fails rather than
// go to another origin. 303 (and 301/302 after a POST) turn into GET
// without body.
//
// Bodies come as stored: a request without an Accept-Encoding asks for
// "identity"; a body encoded anyway is undone when read whole and refused
// when streamed to a sink or opened (`Request::sink_undoes_coding`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/net/settings.h"
#include "app_core/net/url.h"
#include "runtime/cancel.h"
#include "runtime/oneshot.h"
#include "runtime/result.h"

namespace app_core::net {

using Millis = std::chrono::milliseconds;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (ASCII case-insensitive).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Headers whose values are secrets (never logged, dropped across hosts).
bool is_credential_header(std::string_view name);
// A header's value as a log line shows it: as it is for the few headers
// named harmless (Accept, Content-Type, Range, User-Agent and the like),
// through the link rule for Referer and Origin, "<redacted>" for every
// other (a site's own header may carry a token under any name).
std::string header_value_for_log(std::string_view name, std::string_view value);

enum class RedirectAction { Follow, Stop, Refuse };
struct RedirectDecision {
  RedirectAction action = RedirectAction::Follow;
  std::string reason;  // for Refuse: the error's cause
};
// Consulted before each redirect: the status, the absolute target and the
// URLs requested so far in this chain (the first request's URL first).
using RedirectPolicy =
    std::function<RedirectDecision(int status, const Url& target, const std::vector<std::string>& so_far)>;

// Which peer addresses a client may connect to. `PublicOnly` checks every
// address at connect time (so a name that resolves to the LAN or loopback,
// or is rebound to one, is refused), except for hosts routed by
// VELMORA_CONNECT_TO and when a proxy environment variable is set.
enum class AddressRule { Any, PublicOnly };

struct ClientOptions {
  std::string name = "http client";  // used in error texts of the set-up
  RedirectPolicy redirect_policy;    // empty: follow
  int max_redirects = 10;            // one more fails with "too many redirects"
  Millis connect_timeout{0};         // 0: none of the client's own
  Millis total_timeout{0};           // 0: none; runs across redirects until the body is read
  Millis stall_timeout{0};           // 0: none; no byte moved for this long fails the request
  AddressRule address_rule = AddressRule::Any;
  bool use_proxy = true;             // false: the proxy environment variables are not read
  // Empty: the process-wide settings (VELMORA_CONNECT_TO, VELMORA_CA_BUNDLE).
  std::optional<NetSettings> settings;
};

// PATCH sends a body like POST; DELETE sends none.
enum class Method { Get, Head, Put, Post, Patch, Delete };

// What the first bytes of the final response look like, before the body.
struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string url;  // the final URL (after the redirects followed)
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in this order; an Accept here replaces "*/*". Without an
  // Accept-Encoding the request asks for "identity" (the body as stored).
  Headers headers;
  // The body of a PUT or POST: `body` bytes, or the first `body_file_size`
  // bytes of `body_file` (read as the upload goes; a file that shrinks fails
  // the request; growth beyond the size is not sent).
  std::string body;
  std::filesystem::path body_file;
  std::uint64_t body_file_size = 0;

  // Per request; 0 takes the client's value. A request may shorten the
  // client's time-outs, not lengthen them past a client bound.
  Millis connect_timeout{0};
  Millis total_timeout{0};
  Millis stall_timeout{0};

  // 0: no cap. Past the cap the request fails with `ErrorKind::TooLarge`,
  // or, with `truncate_at_cap`, stops reading and returns what it has
  // (`Response::truncated`).
  std::uint64_t max_body_bytes = 0;
  bool truncate_at_cap = false;

  runtime::CancelToken cancel;

  // False: no hop of this request carries a Referer.
  bool send_referer = true;
  // The headers (by name, any case) that follow a redirect to another
  // origin: they shape the answer and hold no secret. Every other header of
  // the request stays with the origin it was given for; add a name here to
  // let it travel (a credential never does).
  std::vector<std::string> cross_origin_headers = {"Accept", "Accept-Language", "Accept-Encoding", "User-Agent",
                                                   "Range", "If-Range"};
  // The body holds a secret (a sign-in code and its verifier): a redirect to
  // another origin fails the request, so neither the body goes there nor is
  // that origin's answer taken for ours.
  bool secret_body = false;

  // Called once the final response's head is in (no redirect follows it).
  // Answer false to skip the body: the response comes back with
  // `body_skipped` set. Runs on the fetching thread.
  std::function<bool(const ResponseHead&)> on_head;
  // With a sink the body streams to it instead of `Response::body`; answer
  // false to abort (the request fails with `ErrorKind::Aborted` and the
  // sink's own reason, see `abort_reason`).
  std::function<bool(std::string_view chunk)> on_body;
  std::string* abort_reason = nullptr;  // where the sink puts its reason
  // A body the server encoded (a Content-Encoding other than identity):
  // read whole, it is undone (content_coding.h) and held to the declared
  // length as sent; streamed to `on_body` or read through `open` it fails
  // the request with the coding named. Set this when the sink undoes the
  // coding itself: it then gets the bytes as sent.
  bool sink_undoes_coding = false;
  // Bytes sent so far and the upload's size, as the body goes out.
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload;
  // Largest piece read from the body at a time (0: the transfer's own size).
  std::size_t upload_piece = 0;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;                  // the final URL
  std::vector<std::string> chain;   // every URL requested, the first first
  bool truncated = false;           // stopped at `max_body_bytes`
  bool body_skipped = false;        // `on_head` declined the body
  // For a request with a body: how many of its bytes had gone out when the
  // answer's head came in. Below the body's size, the server answered
  // before it had the whole body.
  std::uint64_t sent_before_answer = 0;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

enum class ErrorKind {
  InvalidUrl,      // not an absolute http(s) URL, or too long
  Connect,         // name lookup, connection, proxy
  Tls,             // handshake or certificate
  Timeout,         // connect, total or stall time-out
  Redirect,        // refused by policy, too many, or an unusable Location
  BlockedAddress,  // the address rule refused the peer
  TooLarge,        // the body passed `max_body_bytes`
  Cancelled,
  Aborted,         // a callback stopped the transfer
  Protocol,        // anything else on the wire (cut connection, bad answer)
  File,            // the upload's file could not be read
  InvalidHeader,   // a header name or value that cannot be sent
};

struct Error {
  ErrorKind kind = ErrorKind::Protocol;
  std::string message;       // the client's description (no secrets)
  bool after_head = false;   // the final response's head had arrived
};

// Whether a request's headers can go out as they are: every name an HTTP
// token (letters, digits and !#$%&'*+-.^_`|~, at least one), every value free
// of control characters other than tab (CR, LF and NUL among them) and of
// DEL. The first failing header gives the error, a "builder error" of kind
// `InvalidHeader` whose text shows no value and no refused name. `fetch`
// applies it before it connects; callers that log headers ask it first, so
// nothing that is refused reaches the log.
std::optional<Error> check_request_headers(const Headers& headers);

// The body of a response, read by its caller a piece at a time on the
// caller's own thread (see `Client::open`): each read drives the transfer
// until it has its bytes; between reads the transfer is paused, so a reader
// that stops reading holds the connection (the sender is held back by flow
// control) but no thread. Dropping the stream closes the connection.
class BodyStream {
 public:
  struct State;
  explicit BodyStream(std::unique_ptr<State> state);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The final response, after the redirects the client followed.
  const ResponseHead& head() const;
  // Blocking: appends `want` more bytes of the body to `out` (a little more
  // when a piece arrives whole), fewer when the body ends first. The stall
  // time-out counts only while a read waits.
  void read(std::string& out, std::size_t want);
  // No more bytes will come: the body is whole, or `error` says why not.
  bool ended() const;
  const std::optional<Error>& error() const;

 private:
  std::unique_ptr<State> state_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocking: run on the blocking pool (see above).
  tl::expected<Response, Error> fetch(const Request& request) const;
  // `fetch` on the blocking pool; the one-shot receives the outcome.
  runtime::OneShot<tl::expected<Response, Error>> fetch_async(Request request) const;
  // Blocking: sends the request like `fetch` (the same settings, routes, CA
  // bundle, redirect rules and time-outs) and returns once the final
  // response's head is in, its body left for the caller to read. The
  // request's `on_head`, `on_body` and body cap are not used.
  tl::expected<std::unique_ptr<BodyStream>, Error> open(const Request& request) const;

  const ClientOptions& options() const;

  struct Impl;  // opaque: libcurl stays inside the client

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide clients, each built on first use with its own
// connection pool and redirect policy (policies.h has the URL tests):
//   shared_http_client   follows up to 10 redirects; connect 30 s, stall 60 s
//   short_link_client    stops at a Xiaohongshu login page; up to 10
//                        redirects, connect 15 s, total 30 s
//   public_feed_client   public https hops only, up to 4 redirects,
//                        connect 8 s, total 8 s, public peers only
const Client& shared_http_client();
const Client& short_link_client();
const Client& public_feed_client();

}  // namespace app_core::net
