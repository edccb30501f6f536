// The sign-in listener over real sockets on ports the system hands out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app_core/media_server/oauth_server.h"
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

unsigned short free_port() {
  HeldPort p;
  return p.port;  // released on return; the listener binds it next
}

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
