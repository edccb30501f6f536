// The sign-in listener over real sockets on ports the system hands out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app_core/media_server/oauth_server.h"
#include "support/eventually.h"
#include "support/foreign_listener.h"
#include "support/loopback_http.h"

namespace {

using namespace app_core::media_server;
using test_support::LoopbackSocket;

// A socket listening on 127.0.0.1 at a port the system chose.
struct HeldPort {
  int fd = -1;
  unsigned short port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Free on 127.0.0.1 and ::1, both of which the listener takes.
unsigned short free_port() { return test_support::free_port_on_both_loopbacks(); }

struct Calls {
  std::mutex mutex;
  std::vector<std::string> urls;
  OAuthCallback callback() {
    return [this](std::string url) {
      std::lock_guard lock(mutex);
      urls.push_back(std::move(url));
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

bool refuses_connections(unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    LoopbackSocket s(port);
    if (!s.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const std::string kPage = "<!DOCTYPE html><html><head><title>T</title></head><body>hi</body></html>";

class Listener : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds read_timeout = std::chrono::milliseconds(5000)) {
    OAuthListenerConfig config;
    config.ports = {free_port()};
    config.page = kPage;
    config.read_timeout = read_timeout;
    auto started = start_oauth_listener(config, calls.callback());
    ASSERT_TRUE(started) << started.error();
    port = *started;
  }
  void TearDown() override {
    if (port) cancel_oauth_listener(port);
  }
  std::string get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + extra + "\r\n";
  }
  Calls calls;
  unsigned short port = 0;
};

TEST_F(Listener, TakesTheFirstFreePortOfItsList) {
  HeldPort held;
  const unsigned short free = free_port();
  OAuthListenerConfig config;
  config.page = kPage;
  config.ports = {held.port, free};
  auto started = start_oauth_listener(config, calls.callback());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, free);
  port = *started;

  HeldPort other;
  config.ports = {held.port, other.port};
  auto failed = start_oauth_listener(config, calls.callback());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Address already in use (os error 98)");
}

// A sign-in started again soon after the last one, whose answered
// connections left the port waiting out its close, gets the same port.
TEST_F(Listener, ASecondSignInBindsThePortTheLastOneServedOn) {
  start();
  const unsigned short first = port;
  {
    // Like a browser keeping its connection: the listener closes first.
    LoopbackSocket browser(port);
    ASSERT_TRUE(browser.send(get("/")));
    std::string raw = browser.read_some(std::chrono::seconds(30));
    ASSERT_TRUE(browser.closed_by_peer());
    auto a = test_support::take_answer(raw);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  ASSERT_TRUE(cancel_oauth_listener(port));
  port = 0;
  ASSERT_TRUE(refuses_connections(first));
  OAuthListenerConfig config;
  config.ports = {first};
  config.page = kPage;
  auto again = start_oauth_listener(config, calls.callback());
  ASSERT_TRUE(again) << again.error();
  port = *again;
  EXPECT_EQ(port, first);
}

TEST_F(Listener, AnswersEveryRequestWithThePageAndItsReportingScript) {
  start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string request;
    std::string host;
  };
  const std::vector<Case> cases = {
      {get("/"), "localhost"},
      {"GET /?code=1 HTTP/1.1\r\nHOST: localhost:" + p + "\r\n\r\n", "localhost"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", "127.0.0.1"},
      {"GET / HTTP/1.1\r\n\r\n", "127.0.0.1"},
      {get("/exit"), "localhost"},  // no longer stops the listener
      {get("/cb"), "localhost"},    // the callback path without its header
      {get("/cb", "Full-Url: https://evil.example/?code=x\r\n"), "localhost"},
      {get("/cb", "Full-Url: http://localhost:" + p + "/?code=x\r\nOrigin: https://evil.example\r\n"), "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto a = test_support::http_exchange(port, c.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers.size(), 1u);  // Content-Length alone
    const std::string script = "<script>fetch(\"http://" + c.host + ":" + p +
                               "/cb\",{headers:{\"Full-Url\":window.location.href}})</script>";
    EXPECT_EQ(a->body, "<!DOCTYPE html><html><head>" + script + "<title>T</title></head><body>hi</body></html>");
  }
  EXPECT_TRUE(calls.seen().empty());
}

TEST_F(Listener, HandsOnItsOwnCallbackOnceAndStops) {
  start();
  const std::string own = "http://localhost:" + std::to_string(port) + "/?code=secret&state=s#frag";
  // The head arrives in pieces, its header name in another letter case.
  LoopbackSocket c(port);
  const std::string request = get("/cb", "full-url: " + own + "\r\n");
  for (std::size_t i = 0; i < request.size(); i += 7) {
    ASSERT_TRUE(c.send(request.substr(i, 7)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(c.read_some(std::chrono::milliseconds(3000)), "");  // closed unanswered
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(refuses_connections(port));
  EXPECT_EQ(calls.seen(), std::vector<std::string>{own});
  port = 0;
}

// What a page that rebound its own name to 127.0.0.1 sends: same-origin for
// the browser, so no preflight, and no Origin on a GET.
TEST_F(Listener, RefusesARequestForAnotherHostAndGoesOn) {
  start();
  const std::string p = std::to_string(port);
  const std::string forged = "http://localhost:" + p + "/?code=ATTACKER&state=x";
  const std::vector<std::string> foreign = {
      "Host: attacker.example:" + p,
      "Host: attacker.example",
      "Host: 127.0.0.1:" + std::to_string(port + 1),
      "Host: localhost.:" + p,
      "Host: 127.0.0.2:" + p,
      "Host: localhost:" + p + "\r\nHost: attacker.example:" + p,
  };
  for (const auto& host : foreign) {
    SCOPED_TRACE(host);
    for (std::string target : {"/cb", "/", "/exit"}) {
      auto a = test_support::http_exchange(
          port, "GET " + target + " HTTP/1.1\r\n" + host + "\r\nFull-Url: " + forged + "\r\n\r\n");
      ASSERT_TRUE(a) << target;
      EXPECT_EQ(a->status, 421) << target;
      EXPECT_EQ(a->body.find("<script>"), std::string::npos);
    }
  }
  EXPECT_TRUE(calls.seen().empty());
  // Each of its own names is served, and the real callback still arrives,
  // here by way of ::1.
  for (const std::string& host : {"[::1]:" + p, "127.0.0.1:" + p, "localhost:" + p}) {
    auto a = test_support::http_exchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(a) << host;
    EXPECT_EQ(a->status, 200) << host;
  }
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  ASSERT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "nothing on [::1]:" << port;
  const std::string own = "http://localhost:" + p + "/?code=real&state=s";
  const std::string report = get("/cb", "Full-Url: " + own + "\r\nOrigin: http://localhost:" + p + "\r\n");
  ASSERT_EQ(::send(v6, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(report.size()));
  ASSERT_TRUE(test_support::eventually([&] { return !calls.seen().empty(); }));
  ::close(v6);
  EXPECT_EQ(calls.seen(), std::vector<std::string>{own});
  EXPECT_TRUE(refuses_connections(port));
  port = 0;
}

// Another local user's program may write our own name as well as a browser
// does: its callback report, on either address, is answered 403 and taken
// by no one, and the listener goes on until the user's own arrives.
TEST_F(Listener, ACallbackFromAnotherUsersProgramIsRefusedAndTheListenerGoesOn) {
  start();
  const std::string p = std::to_string(port);
  // What another user's program may report: a forged callback, an empty
  // report (which from the user's own program ends the listener), an
  // address of another page.
  const std::vector<std::string> reports = {"Full-Url: http://localhost:" + p + "/?code=ATTACKER&state=x\r\n",
                                            "Full-Url:\r\n", "Full-Url: http://example.test/cb\r\n"};
  for (const auto& report : reports) {
    for (int family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(report + (family == AF_INET ? " from 127.0.0.1" : " from [::1]"));
      test_support::ForeignClient nobody(family, port, get("/cb", report));
      if (!nobody.started()) GTEST_SKIP() << nobody.failure();
      EXPECT_EQ(nobody.answer().substr(0, 12), "HTTP/1.1 403");
    }
  }
  EXPECT_TRUE(calls.seen().empty());
  const std::string own = "http://localhost:" + p + "/?code=real&state=s";
  LoopbackSocket c(port);
  ASSERT_TRUE(c.send(get("/cb", "Full-Url: " + own + "\r\n")));
  ASSERT_TRUE(test_support::eventually([&] { return !calls.seen().empty(); }));
  EXPECT_EQ(calls.seen(), std::vector<std::string>{own});
  EXPECT_TRUE(refuses_connections(port));
  port = 0;
}

// A page of another site that loads ours in a hidden frame (or as an image,
// a script, a fetch) at an address of its own: the browser marks those
// requests, they get 403 without the reporting page, and the listener waits
// on for the window's navigation, which it serves and whose report ends it.
TEST_F(Listener, APartOfAnotherPageIsRefusedAndTheNavigationStillCompletes) {
  start();
  const std::string p = std::to_string(port);
  const std::string forged = "/?code=ATTACKER&state=ATTACKER";
  const std::vector<std::string> parts = {
      "Sec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Dest: image\r\nSec-Fetch-Mode: no-cors\r\n",
      "Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\n",
      "Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: no-cors\r\n",
      "Sec-Fetch-Dest: script\r\n",
      "Sec-Fetch-Mode: websocket\r\n",
  };
  for (const auto& marks : parts) {
    SCOPED_TRACE(marks);
    auto a = test_support::http_exchange(port, get(forged, marks));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(a->body.find("<script>"), std::string::npos);
  }
  EXPECT_TRUE(calls.seen().empty());
  for (const std::string& marks : {std::string("Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n"),
                                   std::string("SEC-FETCH-DEST: Document\r\n"), std::string()}) {
    auto a = test_support::http_exchange(port, get("/?code=real&state=s", marks));
    ASSERT_TRUE(a) << marks;
    EXPECT_EQ(a->status, 200) << marks;
    EXPECT_NE(a->body.find("<script>"), std::string::npos) << marks;
  }
  // The navigated page's report is a fetch, and ends the listener.
  const std::string own = "http://localhost:" + p + "/?code=real&state=s";
  LoopbackSocket c(port);
  ASSERT_TRUE(c.send(get("/cb", "Full-Url: " + own + "\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\n")));
  ASSERT_TRUE(test_support::eventually([&] { return !calls.seen().empty(); }));
  EXPECT_EQ(calls.seen(), std::vector<std::string>{own});
  EXPECT_TRUE(refuses_connections(port));
  port = 0;
}

// A browser that tries ::1 first for "localhost" would hand the code to
// whoever holds [::1] at the port: such a port is passed over.
TEST_F(Listener, PassesOverAPortWhoseIPv6SideAnotherUserHolds) {
  test_support::ForeignListener nobody(AF_INET6, 0);
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  const unsigned short next = free_port();
  OAuthListenerConfig config;
  config.page = kPage;
  config.ports = {nobody.port(), next};
  auto started = start_oauth_listener(config, calls.callback());
  ASSERT_TRUE(started) << started.error();
  port = *started;
  EXPECT_EQ(port, next);
  EXPECT_EQ(nobody.stop(), "");
}

TEST_F(Listener, AHeadOfMoreThan32FieldsIsClosedUnanswered) {
  start();
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  // With the Host field: 32 fields are answered, 33 are not.
  auto answered = test_support::http_exchange(port, get("/", fields(31)));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  LoopbackSocket c(port);
  ASSERT_TRUE(c.send(get("/", fields(32))));
  EXPECT_EQ(c.read_some(std::chrono::milliseconds(3000)), "");
  EXPECT_TRUE(c.closed_by_peer());
  // The listener goes on.
  auto after = test_support::http_exchange(port, get("/"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(calls.seen().empty());
}

TEST_F(Listener, AnEmptyReportOrACancelStopsWithoutACallback) {
  start();
  auto a = test_support::http_exchange(port, get("/cb", "Full-Url:\r\n"));
  EXPECT_FALSE(a);
  EXPECT_TRUE(refuses_connections(port));

  start();
  EXPECT_TRUE(cancel_oauth_listener(port));
  EXPECT_TRUE(refuses_connections(port));
  EXPECT_FALSE(cancel_oauth_listener(port));
  EXPECT_TRUE(calls.seen().empty());
  port = 0;
}

TEST_F(Listener, ASilentPeerCannotHoldTheListener) {
  start(std::chrono::milliseconds(300));
  LoopbackSocket silent(port);
  ASSERT_TRUE(silent.send("GET / HTTP/1.1\r\n"));
  auto begin = std::chrono::steady_clock::now();
  auto a = test_support::http_exchange(port, get("/"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

// Another local program holding connections open, more than the listener
// keeps, each far longer than the test waits: the browser's report,
// connecting after them all, still gets in.
TEST_F(Listener, TheCallbackGetsInBehindHeldConnections) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int silent;     // connections that send nothing
    int half_sent;  // connections that send part of a head, then nothing
  } cases[] = {
      {"silent", 20, 0},
      {"half-sent", 0, 20},
      {"silent and half-sent", 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.urls.clear();
    start(60s);
    const std::string own = "http://localhost:" + std::to_string(port) + "/?code=the-code";
    std::vector<std::unique_ptr<LoopbackSocket>> held;
    for (int i = 0; i < c.silent + c.half_sent; ++i) {
      held.push_back(std::make_unique<LoopbackSocket>(port));
      ASSERT_TRUE(held.back()->connected());
      if (i >= c.silent) {
        ASSERT_TRUE(held.back()->send(get("/cb", "Full-Url: " + own + "\r\n").substr(0, 30)));
      }
    }
    LoopbackSocket browser(port);
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(browser.send(get("/cb", "Full-Url: " + own + "\r\n")));
    ASSERT_TRUE(test_support::eventually([&] { return !calls.seen().empty(); }, 30s)) << "the report was shut out";
    EXPECT_EQ(calls.seen(), std::vector<std::string>{own});
    // The listener has stopped and let every connection go.
    EXPECT_TRUE(refuses_connections(port));
    EXPECT_TRUE(held.back()->peer_closes_within(30s));
    port = 0;
  }
}

// Another local program that keeps opening connections, faster than any
// read limit frees them: the browser's report still gets in.
TEST_F(Listener, AStreamOfNewConnectionsDoesNotKeepTheCallbackOut) {
  using namespace std::chrono_literals;
  start(60s);
  const unsigned short target = port;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::deque<std::unique_ptr<LoopbackSocket>> held;
    while (!stop) {
      auto s = std::make_unique<LoopbackSocket>(target);
      if (!s->connected()) break;  // the listener has gone
      held.push_back(std::move(s));
      if (held.size() > 64) held.pop_front();
      ++opened;
    }
  });
  ASSERT_TRUE(test_support::eventually([&] { return opened > 100; }, 30s));
  const std::string own = "http://localhost:" + std::to_string(port) + "/?code=the-code";
  LoopbackSocket browser(port);
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.send(get("/cb", "Full-Url: " + own + "\r\n")));
  const bool got = test_support::eventually([&] { return !calls.seen().empty(); }, 30s);
  stop = true;
  flood.join();
  ASSERT_TRUE(got) << "the report was shut out";
  EXPECT_EQ(calls.seen(), std::vector<std::string>{own});
  port = 0;
}

// A peer that stalls in the middle of its head holds up no one else, and is
// answered once it goes on within its read limit.
TEST_F(Listener, APeerThatStallsMidRequestHoldsUpNoOneElse) {
  using namespace std::chrono_literals;
  start(60s);
  const std::string request = get("/");
  LoopbackSocket stalled(port);
  ASSERT_TRUE(stalled.send(request.substr(0, 20)));
  for (int i = 0; i < 3; ++i) {
    LoopbackSocket other(port);
    ASSERT_TRUE(other.send(request));
    std::string raw = other.read_some(30s);
    auto answer = test_support::take_answer(raw);
    ASSERT_TRUE(answer) << "an answer while another peer stalls";
    EXPECT_EQ(answer->status, 200);
  }
  ASSERT_TRUE(stalled.send(request.substr(20)));
  std::string raw = stalled.read_some(30s);
  auto answer = test_support::take_answer(raw);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(calls.seen().empty());
}

TEST(LoginPage, CarriesTheBrandAndTheDeepLink) {
  const std::string page = login_success_page("Velm Local", "velmora-desktop://");
  for (std::string_view part : {"<title>Velm Local Login Success</title>", "You're connected to Velm Local",
                                  "<strong>Velm Local</strong>", "\"velmora-desktop://oauth/callback\"",
                                  "<div class=\"icon\">🎉</div>", "onclick=\"closeWindow()\">Close window</button>"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  // A page without a head gets one.
  EXPECT_EQ(page_with_reporting_script("<body>x</body>", "h", 1).substr(0, 6), "<head>");
  EXPECT_EQ(page_with_reporting_script("x", "h", 1).back(), 'x');
}

}  // namespace
