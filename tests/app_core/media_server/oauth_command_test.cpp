// `start_oauth_server` through the dispatch, on the sign-in ports 8000..8005
// (the tests of this binary hold a lock on them).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_core/lib/dispatch.h"
#include "app_core/media_server/oauth_server.h"
#include "runtime/log.h"
#include "shell/headless.h"
#include "support/foreign_listener.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::TempDir;

// Runs the sign-in command and the plugin's cancel through the dispatch, then talks to the opened
// ports over real loopback sockets. Each App owns a temporary directory and a headless shell with
// one window, "main". The tests read the port from the command's JSON answer, send raw HTTP
// requests to it and poll callbacks(), because the event may be recorded only after the exchange
// has ended. The log file is shared by both brands of the first test and is checked once, after
// the loop.
struct App {
  // Must stay ahead of headless: members are built in declaration order, and the shell's paths
  // come from this directory. It is also removed last.
  TempDir dir;
  shell::HeadlessApp headless;
  explicit App(std::string identifier)
      : headless(shell::AppConfig{.identifier = std::move(identifier)}, shell::Paths::under(dir.path())) {
    headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    // A constructor cannot use the ASSERT macros, which return a value-less return, so a failure
    // is thrown and gtest reports it.
    if (auto w = headless.app().create_window("main", {}); !w) throw std::runtime_error(w.error());
  }
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(headless.app(), command, std::move(args), std::chrono::seconds(30));
  }
  std::vector<shell::RecordedEvent> callbacks() const {
    std::vector<shell::RecordedEvent> out;
    for (auto& e : headless.events())
      if (e.event == "oauth-callback") out.push_back(e);
    return out;
  }
};

TEST(OAuthCommand, ServesTheBrandedPageAndEmitsTheCallbackToEveryWindow) {
  TempDir logs;
  logging::reset_logger_for_tests();
  // At trace level the later check that the code is absent covers the most detailed output too.
  logging::install_file_logger((logs.path() / "log").string(), logging::Filter::parse("trace"));

  const struct {
    std::string identifier, title, target;
  } brands[] = {
      {"co.velmora.local", "Velm Local Login Success", "velmora-desktop://oauth/callback"},
      {"com.kovix.app", "Kovix Login Success", "kovix://oauth/callback"},
  };
  for (const auto& b : brands) {
    SCOPED_TRACE(b.identifier);
    App app(b.identifier);
    Json first = app.call("start_oauth_server");
    Json second = app.call("start_oauth_server");
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    const unsigned short port = first["ok"], next = second["ok"];
    EXPECT_GE(port, 8000);
    // The first server still listens when the second call is made, so the second has to move up
    // the list, for example 8000 and then 8001.
    EXPECT_LT(port, next);
    EXPECT_LE(next, 8005);
    // The shell's cancel frees the second port.
    ASSERT_TRUE(app.headless.app().add_plugin(app_core::media_server::oauth_plugin()));
    EXPECT_EQ(app.call("plugin:oauth|cancel", {{"port", next}}), Json({{"ok", nullptr}}));
    // The same cancel again finds nothing left at that port and answers with an error naming it.
    EXPECT_EQ(app.call("plugin:oauth|cancel", {{"port", next}}),
              Json({{"error", "No OAuth server is listening on port " + std::to_string(next)}}));
    EXPECT_TRUE(app.call("plugin:oauth|cancel", {{"port", "x"}}).contains("error"));

    // Also shows that cancelling the second port left the first one serving.
    auto page = test_support::http_exchange(port, "GET /?code=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<title>" + b.title + "</title>"), std::string::npos);
    EXPECT_NE(page->body.find(b.target), std::string::npos);

    const std::string own = "http://localhost:" + std::to_string(port) + "/done?code=the-code#frag";
    // No answer is expected: an accepted report closes the connection without a response.
    EXPECT_FALSE(test_support::http_exchange(port, "GET /cb HTTP/1.1\r\nFull-Url: " + own + "\r\n\r\n"));
    // Waits at most 500 times 5 ms, about 2.5 seconds, and leaves early once an event is there.
    for (int i = 0; i < 500 && app.callbacks().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto events = app.callbacks();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].window, "*");
    // The payload is the whole reported address, with query and fragment unchanged.
    EXPECT_EQ(events[0].payload, Json(own));
  }
  const std::string log = test_support::read_file(logs.path() / "log");
  EXPECT_NE(log.find("Received OAuth callback URL: http://localhost:"), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully emitted oauth-callback event"), std::string::npos);
  // The address is logged, but its code must not appear in any line.
  EXPECT_EQ(log.find("the-code"), std::string::npos) << log;
  logging::reset_logger_for_tests();
}

// Another user on [::1]:8000, where a browser may try "localhost" first:
// the command takes the next port, and a page that rebound its own name to
// 127.0.0.1 cannot hand the interface a forged callback.
TEST(OAuthCommand, NeitherAnotherUsersIPv6PortNorAForeignHostGetsTheCallback) {
  test_support::ForeignListener nobody(AF_INET6, 8000);
  // The helper has to hold the port before the command runs; where it cannot, the test has nothing
  // to show.
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  App app("co.velmora.local");
  Json started = app.call("start_oauth_server");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const unsigned short port = started["ok"];
  // Strictly above 8000: a port held on its IPv6 side alone counts as taken.
  EXPECT_GT(port, 8000);
  const std::string p = std::to_string(port);
  // Full-Url is a well-formed address of this very listener, so the foreign Host is what earns the
  // 421.
  auto forged = test_support::http_exchange(port, "GET /cb HTTP/1.1\r\nHost: attacker.example:" + p +
                                                      "\r\nFull-Url: http://localhost:" + p +
                                                      "/?code=ATTACKER&state=x\r\n\r\n");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 421);
  // The listener is still there for the real callback.
  const std::string own = "http://localhost:" + p + "/?code=real";
  EXPECT_FALSE(test_support::http_exchange(port, "GET /cb HTTP/1.1\r\nHost: localhost:" + p +
                                                     "\r\nFull-Url: " + own + "\r\n\r\n"));
  for (int i = 0; i < 500 && app.callbacks().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto events = app.callbacks();
  // Exactly one event, so the refused request left none behind.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json(own));
  EXPECT_EQ(nobody.stop(), "");
}

}  // namespace
