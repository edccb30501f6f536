/*
 * Drives the videoproxy scheme from request to answer against real servers on 127.0.0.1. A test
 * stores an upstream URL under a token, asks the headless application for that token, and checks
 * the status, headers, body and often the log. Upstream plays a plain HTTP media host that can
 * redirect, stall or hang up, while MadeUpHosts plays two HTTPS sites and must be set up before
 * the first request of the process. Answers may still be streaming when a test receives them, so
 * reading or dropping them is part of what is tested. Upstream is declared before Proxy in the
 * tests, so it is destroyed after it and outlives the transfers.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_core/managed_states.h"
#include "app_core/net/video_proxy_scheme.h"
#include "app_core/video_proxy.h"
#include "support.h"
#include "support/http_server.h"
#include "text/http_status.h"

namespace {

using namespace app_core;
using app_core_test::eventually;
using app_core_test::Headless;
using app_core_test::LogCapture;

// The settings every request of the one HTTP client obeys are read once per
// process, so they are set before any test: two made-up hosts routed by
// VELMORA_CONNECT_TO to one TLS stand-in on 127.0.0.1 whose certificate comes
// from a test CA given in VELMORA_CA_BUNDLE.
class MadeUpHosts : public ::testing::Environment {
 public:
  // The steps depend on each other: the certificate names both hosts, the server needs that
  // certificate, and its port is known only once it runs, so the variables come last.
  void SetUp() override {
    ca = std::make_unique<test_support::TestCa>(std::vector<std::string>{"media.example", "cdn.example"});
    server = std::make_unique<test_support::HttpServer>(
        [](const test_support::HttpRequest& req, test_support::HttpConnection& c) {
          std::string host = req.header("host").value_or("");
          // Both hosts share one server, so the Host header tells them apart. A port after the
          // colon is cut off, and without a colon the whole value stays.
          host = host.substr(0, host.find(':'));
          if (host == "media.example" && req.path == "/plain") return (void)c.respond(200, "hello over tls");
          // The "#t=3" is for the client only. The test later expects the path "/clip.mp4" to
          // arrive without it.
          if (host == "media.example" && req.path == "/clip")
            return (void)c.respond(302, "", {{"Location", "https://cdn.example/clip.mp4#t=3"}});
          // The target is read when the request comes in, so a test can set it long after the
          // server has started.
          if (host == "media.example" && req.path == "/down")
            return (void)c.respond(302, "", {{"Location", downgrade_target}});
          if (host == "cdn.example" && req.path == "/clip.mp4")
            return (void)c.respond(200, "clip from the cdn", {{"Content-Type", "video/mp4"}});
          c.respond(404, "no such page");
        },
        ca->server_tls());
    // Each entry sends a host and port to another address and port. Both entries lead to this one
    // server.
    const std::string port = std::to_string(server->port());
    ::setenv("VELMORA_CONNECT_TO", ("media.example:443:127.0.0.1:" + port + ",cdn.example:443:127.0.0.1:" + port).c_str(), 1);
    ::setenv("VELMORA_CA_BUNDLE", ca->ca_pem().c_str(), 1);
  }
  void TearDown() override {
    // Taken down in reverse order of SetUp, so the server goes before the CA whose certificate it
    // was given.
    server.reset();
    ca.reset();
  }
  std::unique_ptr<test_support::TestCa> ca;
  std::unique_ptr<test_support::HttpServer> server;
  // Static, so the server's handler reaches it without a capture. It is empty until the redirect
  // test fills it in.
  static inline std::string downgrade_target;
};
// Gives tests access to the server's list of requests. GoogleTest owns and deletes the
// environment, so nothing here may delete it.
MadeUpHosts* made_up_hosts = nullptr;
// Registered during static initialisation, before RUN_ALL_TESTS, which is what lets SetUp run
// ahead of the first test.
[[maybe_unused]] auto* const made_up_hosts_registered = ::testing::AddGlobalTestEnvironment(made_up_hosts = new MadeUpHosts);

// Letters advance by 7 per byte and by one more per KiB: byte 0 is 'a', byte 1 is 'h', byte 1024
// is 't'. Losing or repeating a KiB shifts what follows by 19 letters, so a plain comparison
// notices it.
std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
  return body;
}

// A range-capable media host on 127.0.0.1 with the failure modes the proxy
// must handle.
class Upstream {
 public:
  // 3 MiB is 3145728 bytes, a number the paused-player test expects literally in the log. Change
  // both together.
  Upstream() : media_(pattern_body(3u << 20)) {
    server_.Get("/media", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      // The server library handles Range itself: it cuts the body and turns the answer into a 206.
      res.set_content(media_, "video/mp4");
    });
    server_.Get("/small", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.set_content("hello", "text/plain");
    });
    server_.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      // The bytes 0xff and 0xfe cannot occur in UTF-8, which makes this body unfit for the log.
      res.set_content(std::string("\xff\xfe denied"), "application/octet-stream");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such video", "text/plain");
    });
    // "/chain/N" costs N + 1 redirects, as "/chain/0" still redirects to "/small". For N = 2 the
    // hops are 1, 0 and "/small".
    server_.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      res.set_redirect(left > 0 ? "/chain/" + std::to_string(left - 1) : "/small");
    });
    // Redirects that leave http and https.
    server_.Get(R"(/to/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string target = req.matches[1];
      // A file link needs a path, while the other schemes get a host and port.
      res.set_redirect(target == "file" ? "file:///etc/hostname" : target + "://127.0.0.1:9/x");
    });
    // Declares `total` bytes, sends `sent` and drops the connection.
    auto dropping = [](std::size_t total, std::size_t sent) {
      return [total, sent](const httplib::Request&, httplib::Response& res) {
        // Returning false makes the library give up the connection although fewer bytes than
        // declared were sent. Chunks are at most 16384 bytes, so the late variant sends 64 of them
        // before it stops.
        res.set_content_provider(total, "video/mp4", [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= sent) return false;
          std::string chunk(std::min<std::size_t>(sent - offset, 16384), 'x');
          sink.write(chunk.data(), chunk.size());
          return true;
        });
      };
    };
    // The two variants differ in when the break is noticed: after 1000 bytes the proxy has not
    // answered yet, after 1 MiB it has.
    server_.Get("/drop-early", dropping(100000, 1000));
    server_.Get("/drop-late", dropping(4u << 20, 1u << 20));
    // Headers, then nothing until the test ends.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Blocks a server thread until the destructor sets release_. The limit of 60 seconds is far
      // above the read timeouts the tests choose, so the proxy has to give up first.
      res.set_content_provider(1000, "video/mp4", [this](std::size_t, std::size_t, httplib::DataSink&) {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, std::chrono::seconds(60), [&] { return release_; });
        return false;
      });
    });
    // Binding happens before the thread starts, so the port is final and url() usable as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // Release must come before stop and join. Otherwise a handler still waiting in "/stall" would
  // hold up the shutdown until its 60 seconds are over.
  ~Upstream() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& media() const { return media_; }
  // Returns a copy made under the lock, since server threads may replace the headers at any
  // moment.
  httplib::Headers last_headers() {
    std::lock_guard lock(mutex_);
    return last_headers_;
  }

 private:
  // Called only by "/media" and "/small", so last_headers() says nothing about requests to the
  // other paths.
  void remember(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    last_headers_ = req.headers;
  }
  std::string media_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  // Guarded by mutex_, as is last_headers_. It goes to true once and is not set back.
  bool release_ = false;
  httplib::Headers last_headers_;
};

// Compares names exactly, including case, so tests must spell a header as the proxy writes it. The
// first match wins, and no match differs from an empty value.
std::optional<std::string> header(const shell::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

// An application with only the videoproxy scheme registered, plus the map from which the scheme
// takes its URLs.
struct Proxy {
  Headless h;
  // Shared with the registered closure, so a token added after registration is found too.
  std::shared_ptr<ProxyUrlMap> map = std::make_shared<ProxyUrlMap>();
  explicit Proxy(VideoProxyOptions options = {}) {
    h.app().register_scheme("videoproxy", videoproxy_protocol_closure(map, options));
  }
  // Tokens count up within one Proxy ("tok-1", "tok-2"), so several URLs can be registered side by
  // side.
  std::string token_for(const std::string& url) {
    std::string token = "tok-" + std::to_string(next_++);
    map->write([&](auto& m) { m[token] = url; });
    return token;
  }
  // Returns once the proxy has answered, which may be before the body is complete. The tests read
  // text the proxy wrote itself from body, and upstream content through read_all() or stream. No
  // answer within a minute throws, which fails the test instead of hanging it.
  shell::SchemeResponse get(const std::string& token, shell::Headers headers = {}) {
    shell::SchemeRequest req;
    req.uri = "videoproxy://localhost/" + token;
    req.headers = std::move(headers);
    auto answer = h.app().dispatch_scheme_request("videoproxy", std::move(req)).wait_for(std::chrono::seconds(60));
    if (!answer) throw std::runtime_error("no answer within a minute");
    return *answer;
  }
  int next_ = 1;
};

TEST(VideoProxy, TokenFromTheUriPath) {
  // Leading slashes, the query and the fragment are removed. The host is ignored and escapes are
  // not decoded, so "a%20b" remains as it is.
  EXPECT_EQ(videoproxy_token("videoproxy://localhost/abc"), "abc");
  EXPECT_EQ(videoproxy_token("videoproxy://localhost//abc?x=1#f"), "abc");
  EXPECT_EQ(videoproxy_token("videoproxy://localhost/"), "");
  EXPECT_EQ(videoproxy_token("videoproxy://localhost"), "");
  EXPECT_EQ(videoproxy_token("videoproxy://other/a%20b"), "a%20b");
  // The two bytes of "é" are the 80th and 81st. A cut at 80 would split the letter, so the result
  // ends at 79.
  EXPECT_EQ(cut_at_char_boundary(std::string(79, 'a') + "é" + "b", 80), std::string(79, 'a'));
  EXPECT_EQ(text::status_with_reason(206), "206 Partial Content");
  // A tab is the one control character shown to pass. 0x01 and bytes above ASCII are refused.
  EXPECT_TRUE(is_printable_header_value("bytes=0-1\t"));
  EXPECT_FALSE(is_printable_header_value("bytes=0-1\x01"));
  EXPECT_FALSE(is_printable_header_value("bytes=\xc3\xa9"));
}

TEST(VideoProxy, UnknownTokenAnswers404) {
  // Declared first and so destroyed last: the capturing logger is still installed while the proxy
  // is taken down.
  LogCapture log;
  Proxy p;
  for (const char* token : {"never-registered", ""}) {
    auto r = p.get(token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found");
    EXPECT_TRUE(r.headers.empty());
  }
  EXPECT_TRUE(log.contains("[VideoProxy Protocol] Token not found: never-registered"));
}

TEST(VideoProxy, PasswordsInTheUrlAndForgedLinesNeverReachTheLog) {
  LogCapture log;
  Upstream up;
  Proxy p;
  std::string url = up.url("/small");
  url.insert(url.find("://") + 3, "user:PASSWORD@");
  auto token = p.token_for(url);
  // The one HTTP client requests no URL that carries a password.
  auto refused = p.get(token);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "Proxy Error: URLs with a user name or password are not requested");
  // A token is outside text: a line end in it must not start a line.
  EXPECT_EQ(p.get("x\r\n[2030-01-01 00:00:00.000 +0000 ERROR app_core] forged").status, 404);
  const std::string text = log.text();
  EXPECT_EQ(text.find("PASSWORD"), std::string::npos) << text;
  // The URL is still logged, with "***" in place of the user name and password.
  EXPECT_NE(text.find("Proxying to: http://***@127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[2030-01-01"), std::string::npos) << text;
  // The line end appears as the visible characters \r\n, so the forged text stays inside the line
  // that reports the token.
  EXPECT_NE(text.find("Token not found: x\\r\\n[2030-01-01"), std::string::npos) << text;
}

TEST(VideoProxy, WholeBodyWithBrowserHeaders) {
  Upstream up;
  Proxy p;
  auto token = p.token_for(up.url("/media"));
  auto r = p.get(token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "video/mp4");
  // The length is passed on although the body is streamed, so the player knows the size in
  // advance.
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(up.media().size()));
  EXPECT_EQ(header(r, "Content-Range"), std::nullopt);
  EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
  EXPECT_TRUE(static_cast<bool>(r.stream));  // streamed, not held whole
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of letters.
  EXPECT_TRUE(r.read_all() == up.media());

  auto sent = up.last_headers();
  auto value = [&](const char* k) { return sent.count(k) ? sent.find(k)->second : std::string("<none>"); };
  EXPECT_EQ(value("User-Agent"), std::string(kProxyUserAgent));
  EXPECT_EQ(value("Accept"), "*/*");
  EXPECT_EQ(value("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(value("Origin"), "https://www.youtube.com");
  EXPECT_EQ(value("Referer"), "https://www.youtube.com/");
  EXPECT_EQ(value("Range"), "<none>");
}

TEST(VideoProxy, RangeIsPassedOnAndPartialContentComesBack) {
  Upstream up;
  Proxy p;
  auto token = p.token_for(up.url("/media"));
  // Both ends of a byte range are included, so 0-1023 means 1024 bytes, as the length below
  // confirms.
  auto r = p.get(token, {{"Range", "bytes=0-1023"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(up.last_headers().find("Range")->second, "bytes=0-1023");
  EXPECT_EQ(header(r, "Content-Range"), "bytes 0-1023/" + std::to_string(up.media().size()));
  EXPECT_EQ(header(r, "Content-Length"), "1024");
  EXPECT_EQ(header(r, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(r.read_all(), up.media().substr(0, 1024));

  // The same token serves any number of requests; a range that is not
  // printable ASCII is dropped and the whole file comes back.
  auto whole = p.get(token, {{"range", "bytes=0-1\x01"}});
  // The 200 shows that an unusable range does not fail the request. The next check shows that
  // nothing of it was sent upstream.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(up.last_headers().count("Range"), 0u);
}

TEST(VideoProxy, UpstreamStatusesPassThroughWithTheirBodies) {
  LogCapture log;
  Upstream up;
  Proxy p;
  auto missing = p.get(p.token_for(up.url("/missing")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.read_all(), "no such video");
  // The level is part of the text searched for, so logging the body at another level would fail as
  // well.
  EXPECT_TRUE(log.contains("WARN app_core] [VideoProxy Protocol] Small response body: no such video"));

  auto binary = p.get(p.token_for(up.url("/binary")));
  EXPECT_EQ(binary.status, 403);
  EXPECT_FALSE(log.contains("denied"));  // not UTF-8: not logged
}

TEST(VideoProxy, RedirectsFollowedUpToTen) {
  Upstream up;
  Proxy p;
  auto ten = p.get(p.token_for(up.url("/chain/9")));  // 10 redirects
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.read_all(), "hello");

  auto eleven = p.get(p.token_for(up.url("/chain/10")));  // 11 redirects
  EXPECT_EQ(eleven.status, 502);
  // A search with rfind from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open. Later tests use the same form.
  EXPECT_EQ(eleven.body.rfind("Proxy Error: ", 0), 0u) << eleven.body;
}

// The proxy fetches through the one HTTP client: made-up host names reach the
// stand-in by VELMORA_CONNECT_TO, its certificate is trusted through
// VELMORA_CA_BUNDLE, and redirects follow the client's rules (at another
// host the Referer is the origin the hop came from, the site's Origin goes
// along, and the Referer is dropped when a hop leaves https for http).
TEST(VideoProxy, FetchesThroughTheSharedClientsRoutesCaAndRedirectRules) {
  Upstream up;
  Proxy p;
  auto plain = p.get(p.token_for("https://media.example/plain"));
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.read_all(), "hello over tls");

  auto clip = p.get(p.token_for("https://media.example/clip"));
  EXPECT_EQ(clip.status, 200) << clip.body;
  EXPECT_EQ(header(clip, "Content-Type"), "video/mp4");
  EXPECT_EQ(clip.read_all(), "clip from the cdn");
  // The clip has just been read to its end, so the last request on record is the one to the second
  // host. The list is a copy, and at_cdn points into it.
  std::vector<test_support::HttpRequest> seen = made_up_hosts->server->requests();
  ASSERT_FALSE(seen.empty());
  const auto& at_cdn = seen.back();
  EXPECT_EQ(at_cdn.path, "/clip.mp4");
  // Only the origin is sent on, without the path "/clip" that issued the redirect.
  EXPECT_EQ(at_cdn.header("referer").value_or("(none)"), "https://media.example/");
  EXPECT_EQ(at_cdn.header("origin").value_or("(none)"), "https://www.youtube.com");
  EXPECT_EQ(at_cdn.header("user-agent").value_or("(none)"), std::string(kProxyUserAgent));

  // Points at this test's own Upstream, whose port is new each time. The hop goes from https to
  // plain http.
  MadeUpHosts::downgrade_target = up.url("/small");
  auto down = p.get(p.token_for("https://media.example/down"));
  EXPECT_EQ(down.read_all(), "hello");
  EXPECT_EQ(up.last_headers().count("Referer"), 0u);
}

TEST(VideoProxy, OnlyHttpAndHttpsAreFetched) {
  Upstream up;
  Proxy p;
  // Upper case "FILE" is included so that a check on the exact spelling would be noticed, and "not
  // a url" must end in an ordinary error answer too.
  for (std::string url : {"file:///etc/hostname", "ftp://127.0.0.1:9/x", "gopher://127.0.0.1/", "not a url",
                          "FILE:///etc/hostname", "dict://127.0.0.1:9/x"}) {
    auto r = p.get(p.token_for(url));
    EXPECT_EQ(r.status, 502) << url;
    EXPECT_EQ(r.body.rfind("Proxy Error: ", 0), 0u) << url << ": " << r.body;
  }
  // Nor across a redirect: a site cannot send the proxy to a local file.
  for (const char* target : {"file", "ftp", "gopher"}) {
    // The first hop is allowed http, so the scheme has to be checked again for the redirect
    // target.
    auto r = p.get(p.token_for(up.url(std::string("/to/") + target)));
    EXPECT_EQ(r.status, 502) << target;
    EXPECT_EQ(r.body.rfind("Proxy Error: ", 0), 0u) << target << ": " << r.body;
  }
}

TEST(VideoProxy, ConnectionRefusedIsAProxyError) {
  // A port that was free a moment ago, bound and closed without listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one in bind. The getsockname call then
  // tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  Proxy p;
  auto r = p.get(p.token_for("http://127.0.0.1:" + std::to_string(port) + "/x"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("Proxy Error: ", 0), 0u) << r.body;
}

TEST(VideoProxy, DroppedConnection) {
  LogCapture log;
  Upstream up;
  Proxy p;
  // Broken within the first bytes: still a clean 502.
  auto early = p.get(p.token_for(up.url("/drop-early")));
  // Nothing had gone to the player yet, so the status could still become an error. "Read Error"
  // marks a body that broke, "Proxy Error" a fetch that gave no answer to pass on.
  EXPECT_EQ(early.status, 502);
  EXPECT_EQ(early.body.rfind("Read Error: ", 0), 0u) << early.body;

  // Broken after the answer went out: the stream ends short of its length.
  auto late = p.get(p.token_for(up.url("/drop-late")));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(header(late, "Content-Length"), std::to_string(4u << 20));
  auto body = late.read_all();
  // The status and full length were already sent and cannot be taken back, so a short body is the
  // player's only sign. How much gets through is not fixed, hence no exact number.
  EXPECT_LT(body.size(), 4u << 20);
  // Polled, because the line may be written slightly after the reader sees the end.
  EXPECT_TRUE(eventually([&] { return log.contains("[VideoProxy Protocol] Failed to read body: "); }));
}

TEST(VideoProxy, StalledUpstreamTimesOut) {
  Upstream up;
  VideoProxyOptions options;
  // Shortened so the test ends in about a second. The limit appears in the message expected below.
  options.read_timeout = std::chrono::milliseconds(1000);
  Proxy p(options);
  auto r = p.get(p.token_for(up.url("/stall")));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Read Error: operation timed out: no data for 1000 ms");
}

// A body that breaks before the answer goes out: the answer's head is still
// logged, line by line, before the read error.
TEST(VideoProxy, BodyBrokenEarlyStillLogsTheHead) {
  struct Case {
    const char* path;
    std::string content_length;
    std::string error;  // the start of the read error
  };
  const std::vector<Case> cases = {
      {"/drop-early", "100000", "Failed to read body: "},
      {"/stall", "1000", "Failed to read body: operation timed out: no data for 1000 ms"},
  };
  Upstream up;
  VideoProxyOptions options;
  options.read_timeout = std::chrono::milliseconds(1000);
  Proxy p(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh log for each case, so lines from the first cannot satisfy the second.
    LogCapture log;
    auto r = p.get(p.token_for(up.url(c.path)));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.rfind("Read Error: ", 0), 0u) << r.body;
    const std::string text = log.text();
    std::size_t at = 0;
    for (const std::string& line : std::vector<std::string>{
             "INFO app_core] [VideoProxy Protocol] Response status: 200 OK\n",
             "INFO app_core] [VideoProxy Protocol] Final URL (after redirects): " + up.url(c.path) + "\n",
             "INFO app_core] [VideoProxy Protocol] Content-Type: \"video/mp4\"\n",
             "INFO app_core] [VideoProxy Protocol] Content-Length: \"" + c.content_length + "\"\n",
             "ERROR app_core] [VideoProxy Protocol] " + c.error}) {
      // Each search starts where the last one matched, so the lines must appear in this order,
      // though others may stand between them. A miss ends the test, as there is no position to go
      // on from.
      at = text.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n---\n" << text;
    }
  }
}

TEST(VideoProxy, ReaderThatGoesAwayEndsTheTransfer) {
  LogCapture log;
  Upstream up;
  Proxy p;
  {
    auto r = p.get(p.token_for(up.url("/media")));
    ASSERT_TRUE(static_cast<bool>(r.stream));
    // Takes a single chunk. Leaving the block then destroys the answer with most of the 3 MiB
    // unread, and that is how the proxy learns the reader is gone.
    ASSERT_TRUE(r.stream().has_value());
  }  // the web view drops the answer after one chunk
  EXPECT_TRUE(eventually([&] { return log.contains("Player closed the stream after"); })) << log.text();
}

// The player reads a chunk, pauses for longer than the upstream read limit
// and reads on: nothing is lost, repeated or timed out, and no read hands
// over more than a bounded chunk.
TEST(VideoProxy, APausedPlayerReadsOnWhereItStopped) {
  LogCapture log;
  Upstream up;
  VideoProxyOptions options;
  // The pause below lasts 800 ms, well over this limit. The limit must therefore count time spent
  // waiting for the upstream, not for the player.
  options.read_timeout = std::chrono::milliseconds(300);
  Proxy p(options);
  auto r = p.get(p.token_for(up.url("/media")));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(static_cast<bool>(r.stream));
  std::string body;
  std::size_t largest = 0;
  // The stream gives one chunk per call and an empty value at the end, which stops the loop.
  for (int read = 0; auto chunk = r.stream(); ++read) {
    largest = std::max(largest, chunk->size());
    body += *chunk;
    if (read == 1) std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  EXPECT_TRUE(body == up.media()) << body.size() << " bytes of " << up.media().size();
  // 512 KiB per chunk means at least six reads for 3 MiB, so the pause after the second read
  // always falls in the middle of the transfer.
  EXPECT_LE(largest, 512u << 10);
  EXPECT_FALSE(log.contains("timed out")) << log.text();
  EXPECT_TRUE(eventually([&] { return log.contains("[VideoProxy Protocol] Response: 3145728 bytes, status: 200 OK"); }))
      << log.text();
}

TEST(VideoProxy, SignedUrlsAreNotLogged) {
  LogCapture log;
  Upstream up;
  Proxy p;
  // The server matches the path without the query, so the signed link is really fetched and
  // answered.
  auto r = p.get(p.token_for(up.url("/small?expire=1&sig=TOPSECRETSIG")));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(log.contains("TOPSECRETSIG")) << log.text();
  // Shows that the request was logged at all. Without this, an empty log would pass the check
  // above.
  EXPECT_TRUE(log.contains("[VideoProxy Protocol] Proxying to: http://127.0.0.1:"));
}

}  // namespace
