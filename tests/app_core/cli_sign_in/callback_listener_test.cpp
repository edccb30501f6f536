// The sign-in callback listener against raw connections on 127.0.0.1: what a
// port probe, a browser's pre-connection, a stale tab or another local
// program sends must not end (or take over) the sign-in.
#include "app_core/cli_sign_in/callback_listener.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "support/foreign_listener.h"
#include "support/http_server.h"
#include "support/loopback_http.h"

namespace app_core::cli_sign_in {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackSocket;

constexpr const char* kState = "0b5f2c9e-8d4a-4c1e-9f3b-1a2b3c4d5e6f";

ListenerSettings one_port() {
  ListenerSettings s;
  s.ports = {test_support::unused_port()};
  s.connection_timeout = 2000ms;
  return s;
}

struct Waiting {
  CallbackListener listener;
  CallbackResult result;
  std::string failure;
  std::vector<std::string> ignored;
  std::future<WaitEnd> end;

  explicit Waiting(const ListenerSettings& s, std::chrono::milliseconds timeout = 20s) {
    auto port = listener.bind(s);
    if (!port) throw std::runtime_error(port.error());
    end = std::async(std::launch::async, [this, timeout] {
      return listener.wait(kState, timeout, result, failure, [this](const std::string& why) { ignored.push_back(why); });
    });
  }
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

TEST(SignInCallbackListener, OnlyTheCallbackWithThisStateEndsTheWait) {
  Waiting w(one_port());
  const auto port = w.listener.port();
  // A pre-connection that never speaks stays open throughout.
  LoopbackSocket silent(port);
  ASSERT_TRUE(silent.connected());
  // A port probe: connect and go.
  { LoopbackSocket probe(port); }
  auto with_host = [](const std::string& host) {
    return "GET /?code=ATTACKER&state=" + std::string(kState) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };

  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: no answer expected
  } cases[] = {
      {"no query", get("/"), 400},
      {"another path", get("/favicon.ico"), 404},
      {"wrong state", get(std::string("/?code=stolen&state=") + "11111111-2222-4333-8444-555555555555"), 400},
      {"two states", get(std::string("/?code=c&state=") + kState + "&state=" + kState), 400},
      {"error with a foreign state", get("/?error=access_denied&state=nope"), 400},
      {"not GET", "POST /?code=c&state=" + std::string(kState) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"longer than 4 KiB", get("/?state=" + std::string(kState) + "&pad=" + std::string(5000, 'a')), 431},
      {"endless head", "GET /?state=" + std::string(kState) + "&x=" + std::string(6000, 'b'), 431},
      // A page that rebound its name to 127.0.0.1, with our state (a state
      // read from the sign-in address would not help it either).
      {"another host", with_host("attacker.example:" + std::to_string(port)), 421},
      {"another port", with_host("localhost:" + std::to_string(port + 1)), 421},
      {"two hosts", with_host("localhost:" + std::to_string(port) + "\r\nHost: attacker.example"), 421},
      {"a head that does not read",
       "GET /?code=c&state=" + std::string(kState) + " HTTP/1.1\r\nHost: attacker.example\r\nno colon\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    LoopbackSocket s(port);
    ASSERT_TRUE(s.send(c.request)) << c.name;
    std::string raw = s.read_some(5000ms);
    auto answer = test_support::take_answer(raw);
    ASSERT_TRUE(answer) << c.name << ": " << raw;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body.find("Login Successful!"), std::string::npos) << c.name;
  }
  EXPECT_EQ(w.end.wait_for(0ms), std::future_status::timeout);

  // The real callback, a byte at a time, its values percent-encoded.
  LoopbackSocket browser(port);
  const std::string real = get(std::string("/?code=a%2Fb%20c%2Bd&state=") + kState + "&scope=read");
  for (char ch : real) {
    ASSERT_TRUE(browser.send(std::string(1, ch)));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(w.end.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(w.end.get(), WaitEnd::Callback);
  ASSERT_TRUE(w.result.code) << w.result.code.error();
  EXPECT_EQ(*w.result.code, "a/b c+d");
  EXPECT_EQ(w.ignored.size(), std::size(cases));
  EXPECT_EQ(w.ignored[2], "State mismatch — possible CSRF attack");

  // Nothing is said to the browser until the caller knows the outcome.
  EXPECT_EQ(browser.read_some(200ms), "");
  CallbackListener::answer(w.result.fd, true, {});
  std::string raw = browser.read_some(5000ms);
  auto answer = test_support::take_answer(raw);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("Login Successful!"), std::string::npos);
  EXPECT_NE(answer->body.find("<title>Velmora Login</title>"), std::string::npos);
  // The listener is gone: the port no longer answers.
  EXPECT_FALSE(LoopbackSocket(port).connected());
}

// The state is no secret from other local users (the sign-in address is on
// the browser's command line): another user's program that sends it, on
// either address, is refused and the wait goes on to the user's browser.
TEST(SignInCallbackListener, ACallbackFromAnotherUsersProgramDoesNotEndTheWait) {
  Waiting w(one_port());
  const auto port = w.listener.port();
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
    test_support::ForeignClient nobody(family, port, get(std::string("/?code=ATTACKER&state=") + kState));
    if (!nobody.started()) GTEST_SKIP() << nobody.failure();
    std::string raw = nobody.answer();
    auto answer = test_support::take_answer(raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
  }
  EXPECT_EQ(w.end.wait_for(0ms), std::future_status::timeout);
  LoopbackSocket browser(port);
  ASSERT_TRUE(browser.send(get(std::string("/?code=real&state=") + kState)));
  ASSERT_EQ(w.end.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(w.end.get(), WaitEnd::Callback);
  ASSERT_TRUE(w.result.code) << w.result.code.error();
  EXPECT_EQ(*w.result.code, "real");
  EXPECT_EQ(w.ignored, (std::vector<std::string>(2, "a callback from a program of another user")));
  CallbackListener::answer(w.result.fd, true, {});
}

// Another local program holding connections open, more than the listener
// keeps: the browser's callback, connecting after them all, still gets in.
TEST(SignInCallbackListener, TheCallbackGetsInBehindIdleConnections) {
  struct Case {
    const char* name;
    std::string sent;  // what each held connection sends, then nothing more
  } cases[] = {
      {"silent", ""},
      {"half a request line", "GET /?state="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = one_port();
    // Longer than the whole wait: only giving way frees a place.
    s.connection_timeout = 60s;
    Waiting w(s, 60s);
    std::vector<std::unique_ptr<LoopbackSocket>> held;
    for (int i = 0; i < 20; ++i) {
      held.push_back(std::make_unique<LoopbackSocket>(w.listener.port()));
      ASSERT_TRUE(held.back()->connected());
      if (!c.sent.empty()) {
        ASSERT_TRUE(held.back()->send(c.sent));
      }
    }
    LoopbackSocket browser(w.listener.port());
    ASSERT_TRUE(browser.send(get(std::string("/?code=the-code&state=") + kState)));
    ASSERT_EQ(w.end.wait_for(30s), std::future_status::ready) << "the callback was shut out";
    ASSERT_EQ(w.end.get(), WaitEnd::Callback);
    ASSERT_TRUE(w.result.code) << w.result.code.error();
    EXPECT_EQ(*w.result.code, "the-code");
    CallbackListener::answer(w.result.fd, true, {});
    std::string raw = browser.read_some(5000ms);
    auto answer = test_support::take_answer(raw);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->body.find("Login Successful!"), std::string::npos);
  }
}

TEST(SignInCallbackListener, ACallbackWithThisStateButNoCodeEndsWithItsReason) {
  struct Case {
    std::string query;
    std::string failure;
  } cases[] = {
      {"error=access_denied&error_description=User%20said%20%3Cno%3E%20%26%20left", "access_denied: User said <no> & left"},
      {"error=server_error", "server_error: Unknown error"},
      {"code=", "No authorization code in callback"},
      {"scope=read", "No authorization code in callback"},
  };
  for (const auto& c : cases) {
    Waiting w(one_port());
    LoopbackSocket s(w.listener.port());
    ASSERT_TRUE(s.send(get("/?" + c.query + "&state=" + kState)));
    ASSERT_EQ(w.end.get(), WaitEnd::Callback) << c.query;
    ASSERT_FALSE(w.result.code) << c.query;
    EXPECT_EQ(w.result.code.error(), c.failure);
    CallbackListener::answer(w.result.fd, false, w.result.code.error());
    std::string raw = s.read_some(5000ms);
    auto answer = test_support::take_answer(raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.find("Login Successful!"), std::string::npos);
    EXPECT_EQ(answer->body.find("<no>"), std::string::npos) << "the reason is shown escaped";
  }
}

TEST(SignInCallbackListener, BindsTheFirstFreePortAndSaysWhenNoneIs) {
  // Two ports held by "another program", one free.
  test_support::HttpServer a([](const auto&, auto& c) { c.respond(200, "other"); });
  test_support::HttpServer b([](const auto&, auto& c) { c.respond(200, "other"); });
  const auto free = test_support::unused_port();
  ListenerSettings s;
  s.ports = {a.port(), b.port(), free};
  CallbackListener listener;
  auto port = listener.bind(s);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, free);
  listener.close();

  s.ports = {a.port(), b.port()};
  auto none = listener.bind(s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Failed to bind to any port in [" + std::to_string(a.port()) + ", " + std::to_string(b.port()) + "]");
}

TEST(SignInCallbackListener, TheWaitEndsAtItsTimeOutAndFreesThePort) {
  auto s = one_port();
  Waiting w(s, 300ms);
  LoopbackSocket silent(w.listener.port());
  EXPECT_EQ(w.end.get(), WaitEnd::TimedOut);
  CallbackListener again;
  EXPECT_TRUE(again.bind(s));
}

}  // namespace
}  // namespace app_core::cli_sign_in
