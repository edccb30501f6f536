// Real windows and web views on the GTK back end, under a private Xvfb.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gtk_test_support.h"
#include "support/other_user.h"
#include "support/static_http_server.h"

namespace {

using gtk_test::Commands;
using gtk_test::GtkFixture;
using nlohmann::ordered_json;


// The page and the test take turns: the page calls `ready`, the test sends `ping`, and the page
// then files one report with the outcome of all its calls, which is checked key by key.
TEST(GtkWindow, MainWindowMapsAndItsPageCallsCommandsAndHearsEvents) {
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  shell::WindowConfig config;
  config.url = "channel.html";
  config.title = "Fixture main";
  config.width = 640;
  config.height = 480;
  ASSERT_TRUE(f.app().create_window("main", config));
  ASSERT_TRUE(f.gtk->start());

  ASSERT_TRUE(f.loop_until([&] {
    std::lock_guard lock(commands.mutex);
    return commands.ready;
  })) << "the page never called `ready`";
  // Sent only after `ready`; the same payload is expected back under "event" in the report.
  ASSERT_TRUE(f.app().emit_to("main", "ping", ordered_json{{"n", 7}}));
  ASSERT_TRUE(f.loop_until([&] {
    std::lock_guard lock(commands.mutex);
    return commands.report.has_value();
  })) << "the page never reported";

  auto window = *f.app().window("main");
  EXPECT_EQ(*window.title(), "Fixture main");
  auto size = window.inner_size();
  ASSERT_TRUE(size);
  // The window is asked for in logical pixels and measured in physical ones: at a scale of 2, 640
  // by 480 is expected to read 1280 by 960.
  auto scale = *window.scale_factor();
  EXPECT_EQ(size->width, static_cast<std::uint32_t>(640 * scale));
  EXPECT_EQ(size->height, static_cast<std::uint32_t>(480 * scale));
  EXPECT_TRUE(*window.is_visible());
  // The relative address in the config is resolved against the application's own scheme and host.
  EXPECT_EQ(*window.url(), "velmora://localhost/channel.html");

  // Held to the end of the test, because `r` refers into the report that the mutex guards.
  std::lock_guard lock(commands.mutex);
  const auto& r = *commands.report;
  // The accented letter and the line separator U+2028 must survive the way to the command and back
  // unchanged.
  EXPECT_EQ(r["sync"], (ordered_json{{"text", "h\u00e9llo \u2028"}, {"n", 3}}));
  EXPECT_FALSE(commands.sync_on_main_thread) << "a synchronous command ran on the GTK main thread";
  EXPECT_EQ(r["async"], (ordered_json{{"late", true}}));
  // The bytes include 0 and 255, which would be lost or altered if the body were handled as text
  // anywhere on the way.
  EXPECT_EQ(r["raw"], (ordered_json{{"raw", true}, {"bytes", {0, 1, 2, 255}}, {"header", "tray.png"}}));
  EXPECT_EQ(r["unknown"], "ERR Command no_such_command not found");
  // Malformed calls are refused with a reason, never passed on.
  struct Case {
    const char* key;
    const char* expected_start;
  };
  for (const Case& c : {Case{"badHeader", "ERR malformed call: header `X-Bad` holds control characters"},
                        Case{"badEvent", "ERR invalid event name `bad event name`"}}) {
    ASSERT_TRUE(r.contains(c.key)) << c.key;
    // `rfind` with position 0 looks only at the start of the string, so this checks a prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(r[c.key].get<std::string>().rfind(c.expected_start, 0), 0u) << c.key << ": " << r[c.key];
  }
  EXPECT_EQ(r["notObject"], (ordered_json{{"error", "malformed call: arguments must be a JSON object"}}));
  EXPECT_EQ(r["notJson"], (ordered_json{{"error", "malformed call: arguments are not valid JSON"}}));
  // A key given twice reaches the command twice, for its argument reader
  // to refuse (the reply is the text as it was sent).
  EXPECT_EQ(r["repeatedKey"], R"({"ok":{"x":0,"x":0.5}})");
  EXPECT_EQ(r["noName"], (ordered_json{{"error", "malformed call: missing command name"}}));
  EXPECT_EQ(r["notAnObject"], (ordered_json{{"error", "malformed call: expected an object"}}));
  EXPECT_EQ(r["event"], (ordered_json{{"n", 7}}));
  EXPECT_EQ(r["eventName"], "ping");
  EXPECT_FALSE(r.contains("neverFired"));
  // Each recorded call must name the page's full address and its window.
  for (const auto& o : commands.origins) EXPECT_EQ(o, "velmora://localhost/channel.html");
  for (const auto& w : commands.windows) EXPECT_EQ(w, "main");
}

TEST(GtkWindow, HostileCallsAndSchemeRequestsAreRefusedWithReasons) {
  shell::GtkOptions options;
  // A limit of 1 MiB, which the page's "bigJson" and "bigBytes" calls are expected to exceed.
  options.max_message_bytes = 1u << 20;
  GtkFixture f(options);
  Commands commands;
  commands.install(f.app());
  std::vector<std::string> seen;
  // The handler may run on another thread than the test, so the list has its own lock.
  std::mutex seen_mutex;
  f.app().register_scheme("localfile", [&](const shell::App&, shell::SchemeRequest request, shell::SchemeResponder r) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(request.uri);
    }
    shell::SchemeResponse answer;
    answer.status = 404;
    // Without this header a fetch from another origin fails outright, and the page could not tell
    // a 404 from a request that was refused.
    answer.headers = {{"Access-Control-Allow-Origin", "*"}};
    r.respond(answer);
  });
  ASSERT_TRUE(f.open_main_until_ready(commands, "bad.html"));
  std::lock_guard lock(commands.mutex);
  const auto& r = *commands.report;
  // The assertion returns from this lambda only, so a missing key fails the test but the remaining
  // keys are still checked.
  auto starts = [&](const char* key, const std::string& prefix) {
    ASSERT_TRUE(r.contains(key)) << key;
    EXPECT_EQ(r[key].get<std::string>().rfind(prefix, 0), 0u) << key << ": " << r[key];
  };
  starts("bigJson", "ERR call too large");
  starts("bigBytes", "ERR call too large");
  // Bytes to a command that reads JSON arguments: it sees no arguments.
  starts("bytesToJsonCommand", "OK {}");
  starts("unknownFields", "OK {\"ok\":{\"a\":1}}");
  starts("nulInArgs", "OK {\"s\":\"a\\u0000b\"}");
  starts("nonLatinBody", "OK {\"error\":\"malformed call: body is not bytes\"}");
  // A bare "ERR" means the fetch itself failed, unlike the addresses below, which get an answer
  // with status 404.
  EXPECT_EQ(r["longUrl"], "ERR") << "an overlong address is refused";
  for (const char* key : {"dotdot", "escapes", "nul", "unknown"}) EXPECT_EQ(r[key], 404) << key;
  std::lock_guard seen_lock(seen_mutex);
  // No address above 64 KiB came through to the handler, so the overlong one was stopped before
  // it.
  for (const auto& uri : seen) EXPECT_LE(uri.size(), 64u * 1024);
}

// A page whose web process dies is reloaded; what it was waiting for is
// answered, never left hanging.
TEST(GtkWindow, AWebProcessThatDiesIsReloaded) {
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  ASSERT_TRUE(f.open_main_until_ready(commands, "menu.html"));
  {
    std::lock_guard lock(commands.mutex);
    // The first load set this flag. It is cleared so that only a new load of the page can set it
    // again.
    commands.ready = false;
  }
  // GTK gives a new list of borrowed widgets: the list is freed below, the windows are not.
  GList* all = gtk_window_list_toplevels();
  std::vector<WebKitWebView*> views;
  // A `std::function` because the lambda calls itself. It goes down through every container, since
  // the web view may sit at any depth in the window.
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) views.push_back(WEBKIT_WEB_VIEW(w));
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* it = children; it; it = it->next) walk(GTK_WIDGET(it->data));
      g_list_free(children);
    }
  };
  for (GList* it = all; it; it = it->next) walk(GTK_WIDGET(it->data));
  g_list_free(all);
  // One window means one view; with any other count, ending the process of `views[0]` would prove
  // nothing about the page under test.
  ASSERT_EQ(views.size(), 1u);
  webkit_web_view_terminate_web_process(views[0]);
  EXPECT_TRUE(f.loop_until([&] {
    std::lock_guard lock(commands.mutex);
    return commands.ready;
  })) << "the page was not loaded again";
}

// A new window's page listens only once it has loaded: what is sent to it
// before that waits for it instead of being lost.
TEST(GtkWindow, EventsSentBeforeThePageListensReachItOnceItDoes) {
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  shell::WindowConfig config;
  config.url = "menu.html";
  ASSERT_TRUE(f.app().create_window("main", config));
  // The three events are sent before the main loop has started, so no page can be listening yet.
  ASSERT_TRUE(f.app().emit_to("main", "menu-action", "early-to-window"));
  ASSERT_TRUE(f.app().emit("tray-action", "early-to-all"));
  // An event without a listener must neither hold up the other two nor appear among the reports.
  ASSERT_TRUE(f.app().emit("nobody-listens", 1));
  ASSERT_TRUE(f.start_until_ready(commands));
  ASSERT_TRUE(f.loop_until([&] {
    std::lock_guard lock(commands.mutex);
    return commands.reports.size() >= 2;
  }));
  std::lock_guard lock(commands.mutex);
  std::vector<ordered_json> got = commands.reports;
  // The order in which the two events arrive is not part of the promise, so a copy is sorted by
  // its JSON text, which puts "menu" before "tray".
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(got, (std::vector<ordered_json>{{{"menu", "early-to-window"}}, {{"tray", "early-to-all"}}}));
}

// WebKit makes its folders with the umask's modes: under umask 000 the web
// view's data and cache folders are still the user's alone, since they are
// made private before WebKit makes anything below them.
TEST(GtkWindow, TheWebViewsFoldersArePrivateWhateverTheUmask) {
  // With a umask of 0 new folders would get mode 0777 by default, so a 0700 found below must have
  // been set on purpose.
  std::optional<test_support::ScopedUmask> loose(std::in_place, 0);  // given back once the page is up
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  // The result is kept and checked only after the umask is back, so the loose mask lasts no longer
  // than the page's start, whether that succeeds or not.
  const bool ready = f.open_main_until_ready(commands, "channel.html");
  loose.reset();
  ASSERT_TRUE(ready) << "the page never called `ready`";
  for (const char* folder : {"data", "data/webview", "cache", "cache/webview"})
    EXPECT_EQ(test_support::mode_of(f.dir / folder), 0700u) << folder;
}

// Two windows run side by side: a web site's page that tries to reach the application, and an
// application page that tries to leave for the site. Each attempt ends in a request to a path of
// the site or in the page's report, and the test counts those.
TEST(GtkWindow, ThirdPartyPagesGetNoChannelNoInitScriptsAndNoSchemes) {
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  // Atomic because the handler may run on another thread.
  std::atomic<int> scheme_requests{0};
  f.app().register_scheme("localfile", [&](const shell::App&, shell::SchemeRequest, shell::SchemeResponder r) {
    ++scheme_requests;
    shell::SchemeResponse ok;
    ok.body = "secret";
    r.respond(ok);
  });
  test_support::StaticHttpServer site;
  site.serve("/login.html", gtk_test::fixture_page("login.html"), "text/html");
  const std::vector<std::string> reports = {"api",          "no-api",          "handler",        "no-handler",
                                            "forged-answered", "forged-refused", "page-served",    "page-refused",
                                            "localfile-served", "localfile-refused", "init-script-ran", "done",
                                            "away"};
  // The site's page can call no command, so it tells its results by fetching these paths. There is
  // one path for each outcome, good or bad, and the number of hits is the answer.
  for (const auto& r : reports) site.serve("/report/" + r, "", "text/plain");
  site.serve("/away.html", "<p>away</p>", "text/html");
  site.start();

  shell::WindowConfig login;
  login.url = site.url("/login.html");
  // If this script ran in the site's page, it would show up as a hit on its path.
  login.init_scripts = {"fetch('/report/init-script-ran')"};
  ASSERT_TRUE(f.app().create_window("login-example", login));
  shell::WindowConfig main;
  main.url = "escape.html?to=" + site.url("/away.html");
  ASSERT_TRUE(f.app().create_window("main", main));
  ASSERT_TRUE(f.gtk->start());
  // Both sides must have finished: the site's page with "done", the application's page with its
  // report. Checking earlier could take an attempt not yet made for one that was refused.
  ASSERT_TRUE(f.loop_until([&] {
    std::lock_guard lock(commands.mutex);
    return site.hits("/report/done") > 0 && commands.report.has_value();
  }));

  // Exactly one hit each shows that the page did try and was refused; the zeros below would also
  // hold for a page that never ran.
  for (const char* expected : {"no-api", "no-handler", "page-refused", "localfile-refused"})
    EXPECT_EQ(site.hits(std::string("/report/") + expected), 1) << expected;
  // Each name is counted as a report and as a page, which for "away" covers both "/report/away"
  // and "/away.html".
  for (const char* never : {"api", "handler", "forged-answered", "page-served", "localfile-served",
                            "init-script-ran", "away"})
    EXPECT_EQ(site.hits(std::string("/report/") + never) + site.hits(std::string("/") + never + ".html"), 0) << never;
  EXPECT_EQ(scheme_requests.load(), 0);
  {
    // The lock ends with this block, before the cookies are asked for.
    std::lock_guard lock(commands.mutex);
    // The application's window stayed on its page.
    EXPECT_EQ((*commands.report)["stillHere"].get<std::string>().rfind("velmora://localhost/escape.html", 0), 0u);
    for (const auto& w : commands.windows) EXPECT_EQ(w, "main");
  }
  // The sign-in window's cookies are read from its own store; the
  // application's windows share none of them.
  auto cookies = f.app().window("login-example")->cookies_for_url(site.url("/login.html"));
  ASSERT_TRUE(cookies) << cookies.error();
  // The site's page leaves a single cookie, and its domain is the plain host without the port.
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ(cookies->front().name, "sid");
  EXPECT_EQ(cookies->front().value, "abc123");
  EXPECT_EQ(cookies->front().domain, "127.0.0.1");
  auto app_cookies = f.app().window("main")->cookies();
  ASSERT_TRUE(app_cookies) << app_cookies.error();
  EXPECT_TRUE(app_cookies->empty());

  // Neither kind of window can be turned into the other.
  EXPECT_FALSE(f.app().window("main")->navigate(site.url("/away.html")));
  EXPECT_FALSE(f.app().window("login-example")->navigate("channel.html"));
  // The refused navigation above did not even send a request to the site.
  EXPECT_EQ(site.hits("/away.html"), 0);
  // Labels the shell refuses never become windows.
  for (const char* bad : {"", "has space", "semi;colon", "dots..", "\xc3\xa9"})
    EXPECT_FALSE(f.app().create_window(bad, {})) << bad;
}

}  // namespace

namespace {

TEST(GtkWindow, TwoOpeningsAtOnceOfOneFixedLabelBothGetItsOneWindow) {
  GtkFixture f;
  shell::WindowConfig main;
  main.url = "about:blank";
  ASSERT_TRUE(f.app().create_window("main", main));
  ASSERT_TRUE(f.gtk->start());
  // Each round: two callers released together, the main loop running; one
  // builds the window, the other is answered with it. Then it is closed.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> arrived{0}, done{0};
    // Each caller writes to its own slot, so the answers need no lock. They start as errors, so a
    // slot that was never filled cannot pass for a window.
    std::vector<runtime::Result<shell::App::FoundOrCreated>> answers(2, runtime::Err(std::string("unset")));
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
      callers.emplace_back([&, i] {
        // Each thread counts itself in and then spins until both have arrived, so the two calls
        // start as close together as possible.
        ++arrived;
        while (arrived.load() < 2) std::this_thread::yield();
        shell::WindowConfig login;
        login.url = "about:blank";
        answers[i] = f.app().find_or_create_window("login-youtube", login);
        // Counted only after the answer is stored, so once `done` is 2 both slots can be read.
        ++done;
      });
    // The loop has to turn while the callers wait; joining them first would block the thread whose
    // loop they need.
    const bool finished = f.loop_until([&] { return done.load() == 2; });
    // Joined before the assertion, because returning from the test with a thread still joinable
    // would end the whole program.
    for (auto& t : callers) t.join();
    ASSERT_TRUE(finished);
    int built = 0;
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer) << answer.error();
      // `created` adds 1 for the caller that built the window and 0 for the one that found it, so
      // the sum must be 1.
      built += answer->created;
    }
    EXPECT_EQ(built, 1);
    const auto labels = f.app().window_labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "login-youtube"), 1);
    ASSERT_TRUE(f.app().window("login-youtube")->destroy());
    // The window may go only after the loop has turned. If the next round began while it was still
    // there, both callers would find it and `built` would be 0.
    ASSERT_TRUE(f.loop_until([&] { return !f.app().window("login-youtube"); }));
  }
}

}  // namespace
