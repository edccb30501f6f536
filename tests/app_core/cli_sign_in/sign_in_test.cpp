// The whole browser sign-in against a stand-in identity service on
// 127.0.0.1 and a stand-in browser started as the opener; the token probe of
// `auth check`; reading a token from standard input.
#include "app_core/cli_sign_in/sign_in.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <streambuf>

#include "platform/process.h"
#include "support/browser_opener.h"
#include "support/identity_service.h"
#include "support/temp_dir.h"

namespace app_core::cli_sign_in {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What one login run left behind. `code` starts at -1, a value no test here expects, so an exit
// code that was never assigned can't pass for 0 or 1. `saved` is filled by the default saver alone
// and stays empty when a test passes its own.
struct Outcome {
  int code = -1;
  std::string out, err;
  std::vector<std::string> saved;
};

class SignInTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so the service's settings and the port don't carry
  // over between tests. Within one test they do: a loop that calls login() several times must
  // reset what it changed.
  SignInTest() {
    settings_.web_origin = identity_.origin();
    settings_.listener.ports = {test_support::unused_port()};
    settings_.wait = 30s;
  }

  // Runs the whole sign-in on the calling thread and returns when it has ended, so the browser,
  // the service's answers and `settings_` must be arranged before the call. The streams are copied
  // into the outcome afterwards, so nothing can be observed while the login is still running.
  Outcome login(std::function<runtime::Result<void>(const std::string&)> save = {}) {
    Outcome o;
    std::ostringstream out, err;
    SignInIo io;
    io.out = &out;
    io.err = &err;
    io.save_token = save ? save : [&o](const std::string& t) -> runtime::Result<void> {
      o.saved.push_back(t);
      return {};
    };
    net::Client client;
    o.code = run_sign_in(settings_, client, io);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  test_support::IdentityService identity_;
  SignInSettings settings_;
};

TEST_F(SignInTest, TheBrowserRoundTripSavesTheTokenAndOnlyThenSaysSo) {
  test_support::BrowserOpener browser;
  identity_.token("vt_live_abcdefghijklmnop");
  auto o = login();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.saved, std::vector<std::string>{"vt_live_abcdefghijklmnop"});
  EXPECT_EQ(o.out,
            "Login successful! Token saved.\n"
            "Run `velm auth check` to verify, or `velm summarize <URL>` to start.\n");
  EXPECT_NE(o.err.find("Exchanging code for token...\n"), std::string::npos);
  // The browser is a separate process and may still be reading its answer when login() returns, so
  // its page is read after this wait.
  ASSERT_TRUE(browser.wait_done());
  EXPECT_NE(browser.page().find("Login Successful!"), std::string::npos);

  auto opened = browser.opened();
  ASSERT_EQ(opened.size(), 1u);
  // The address the browser got is also shown, in case it opened nothing.
  EXPECT_EQ(o.err.rfind("Opening browser to log in...\nIf the browser did not open, visit this URL:\n  " + opened[0] +
                            "\nWaiting for authorization (press Ctrl+C to cancel)...\n",
                        0),
            0u)
      << o.err;
  const std::string port = std::to_string(settings_.listener.ports[0]);
  // `rfind(text, 0)` can match at position 0 alone, so a result of 0 means "starts with". The
  // expected prefix stops at `state=` because what follows differs on each run; the challenge
  // method, which comes after it, is looked for separately.
  EXPECT_EQ(opened[0].rfind(identity_.origin() + "/api/auth/authorize?client_id=velmora-desktop&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                                port + "&response_type=code&scope=read&state=",
                            0),
            0u)
      << opened[0];
  EXPECT_NE(opened[0].find("&code_challenge_method=S256"), std::string::npos);
  EXPECT_EQ(identity_.tokens_issued(), 1);
}

TEST_F(SignInTest, EveryFailureIsReportedInTheTerminalAndThePageAndNothingIsSaved) {
  // Another host that would answer the token request, were it sent there.
  test_support::HttpServer thief([](const test_support::HttpRequest&, test_support::HttpConnection& c) {
    // A well-formed token answer: if the redirect were followed, the login would succeed, and the
    // exit code, the saved list and the request count below would all show it.
    c.respond(200, R"({"access_token":"stolen"})", {{"Content-Type", "application/json"}});
  });
  // Kept in a named string because the cases hold its `c_str()`; it must outlive the loop that
  // reads them.
  const std::string refused_redirect =
      "\nFailed to exchange token: error following redirect: a request that carries a secret is not sent to "
      "another origin";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Searched for as a substring of the terminal output, so a case may give just the stable start
    // of a message, as the one for an answer that isn't JSON does before the parser's own detail.
    const char* message;
  } cases[] = {
      {"refused at the sign-in page",
       [&] { identity_.deny("error=access_denied&error_description=The%20user%20said%20%22no%22"); },
       "Authorization failed: access_denied: The user said \"no\"\n"},
      {"no PKCE where the service requires it", [&] { settings_.pkce = false; },
       "Authorization failed: invalid_request: PKCE required\n"},
      {"token endpoint fails", [&] { identity_.token_answer(500, "upstream down"); },
       "\nToken exchange failed: upstream down\n"},
      {"token answer not JSON", [&] { identity_.token_answer(200, "<html>"); }, "\nFailed to parse token response: "},
      {"token is a number", [&] { identity_.token_answer(200, R"({"access_token":42,"x":"y"})"); },
       "\nNo access_token in response: {\"access_token\":42,\"x\":\"y\"}\n"},
      {"token that no header can carry", [&] { identity_.token_answer(200, R"({"access_token":"abc\r\nX-Evil: 1"})"); },
       "\nThe service answered with a token that cannot be sent in a request header"},
      {"token request sent on with 307",
       [&] { identity_.token_answer(307, "", {{"Location", thief.url("/api/auth/token")}}); },
       refused_redirect.c_str()},
      {"token request sent on with 302",
       [&] { identity_.token_answer(302, "", {{"Location", thief.url("/api/auth/token")}}); },
       refused_redirect.c_str()},
  };
  for (const auto& c : cases) {
    test_support::BrowserOpener browser;
    // The cases share one service and one settings object, so each pass first undoes the one
    // before. Without `pkce = true`, for example, the second case's `false` would carry over and
    // the later cases would stop at "PKCE required" before reaching their token answers. `arrange`
    // must therefore run after these lines.
    identity_.deny("");
    identity_.token_answer(0, "");
    settings_.pkce = true;
    settings_.listener.ports = {test_support::unused_port()};
    c.arrange();
    auto o = login();
    EXPECT_EQ(o.code, 1) << c.name << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << "\n" << o.err;
    EXPECT_TRUE(o.saved.empty()) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    ASSERT_TRUE(browser.wait_done()) << c.name;
    EXPECT_EQ(browser.page().find("Login Successful!"), std::string::npos) << c.name;
    EXPECT_NE(browser.page().find("Login Failed"), std::string::npos) << c.name;
  }
  // The error text alone would not prove that the secret stayed home; this shows that neither the
  // 307 nor the 302 case sent the other host a request.
  EXPECT_TRUE(thief.requests().empty());
}

TEST_F(SignInTest, ATokenThatCannotBeSavedIsShownForManualUse) {
  test_support::BrowserOpener browser;
  identity_.token("vt_unsaved_token_123");
  // The exchange succeeds and just the save fails. The exit code is still 1 and the page must not
  // claim success, which holds because the browser is answered after the save has been tried.
  auto o = login([](const std::string&) -> runtime::Result<void> { return runtime::Err("Write failed: Read-only file system"); });
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("\nWarning: could not save token: Write failed: Read-only file system\n"
                       "You can set it manually:\n"
                       "  export VELM_API_TOKEN='vt_unsaved_token_123'\n"),
            std::string::npos)
      << o.err;
  ASSERT_TRUE(browser.wait_done());
  EXPECT_EQ(browser.page().find("Login Successful!"), std::string::npos);
}

TEST_F(SignInTest, TheNumericLoopbackRedirectWorksWhereTheServiceAcceptsIt) {
  test_support::BrowserOpener browser;
  settings_.redirect_host = "127.0.0.1";
  auto o = login();
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_NE(browser.opened()[0].find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
}

TEST_F(SignInTest, NoCallbackWithinTheWaitEndsTheLogin) {
  test_support::TempDir dir;
  auto script = [&](const char* name, const std::string& body) {
    const auto path = dir.path() / name;
    // The temporary stream closes the file at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  const auto failing_opener = script("xdg-open", "exit 3\n");  // as xdg-open with no display and no browser
  // As a browser started in the foreground: it stays until the user closes it.
  const auto pid_file = dir.path() / "staying.pid";
  // `exec` replaces the shell with `sleep` under the same process id, so the number written by
  // `echo $$` names the process that stays, and the kill at the end of the case leaves no child
  // behind.
  const auto staying_opener = script("staying", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  const std::string anyway = "If the browser did not open, visit this URL:\n  ";
  const std::string manual = "Please visit this URL manually:\n  ";
  struct Case {
    const char* name;
    std::string opener;  // empty: the stand-in browser, only recording
    std::string before_address;  // what comes right before the address
  } cases[] = {
      {"browser never comes back", "", anyway},
      {"an opener that exits 0 and opens nothing", "/bin/true", anyway},
      {"an opener that never exits", staying_opener, anyway},
      {"no browser can be started", "/nonexistent/velmora-browser", manual},
      {"the opener finds no browser", failing_opener, "Failed to open browser: " + failing_opener +
                                                          " ended with exit code 3\n" + manual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::BrowserOpener browser(false);
    if (!c.opener.empty()) ::setenv("VELMORA_OPENER", c.opener.c_str(), 1);
    settings_.wait = 1s;
    auto o = login();
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("Authorization timed out (1 second).\n"), std::string::npos) << o.err;
    // The address is shown once, before the wait begins.
    const std::string address = c.before_address + identity_.origin() + "/api/auth/authorize?";
    // Finds the address together with the words that must introduce it, then searches again from
    // just past that match: a second hit would mean the address was shown twice.
    const auto at = o.err.find(address);
    ASSERT_NE(at, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(identity_.origin() + "/api/auth/authorize?", at + address.size()), std::string::npos)
        << o.err;
    EXPECT_LT(at, o.err.find("Waiting for authorization")) << o.err;
    EXPECT_EQ(o.err.find("Opening browser to log in...\n"), 0u) << o.err;
    EXPECT_EQ(identity_.tokens_issued(), 0);
    if (c.opener == staying_opener) {
      // Left running: it may be the user's browser.
      pid_t pid = 0;
      std::ifstream(pid_file) >> pid;
      ASSERT_GT(pid, 0);
      // The line reads like `4242 (sleep) S 1 ...`. The name in brackets may itself hold spaces or
      // brackets, so the last `) ` is sought: here at index 11, which puts the state letter at 13.
      // If the process is gone the file can't be read, `stat` stays empty and nothing is found;
      // `Z` marks one that has ended but not been reaped.
      std::string stat;
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
      const auto state = stat.rfind(") ");
      ASSERT_NE(state, std::string::npos) << "the opener was ended";
      EXPECT_NE(stat[state + 2], 'Z') << "the opener was ended";
      ::kill(pid, SIGKILL);
    }
  }
}

TEST(SignInWait, TheTimeOutSaysTheWaitInWholeUnits) {
  // Minutes are used when the wait divides evenly: 120s gives "2 minutes", while 90s stays "90
  // seconds". One of either unit takes the singular.
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {300s, "5 minutes"}, {60s, "1 minute"}, {120s, "2 minutes"},
      {90s, "90 seconds"}, {1s, "1 second"},  {45s, "45 seconds"},
  };
  for (const auto& [wait, text] : cases) EXPECT_EQ(wait_text(wait), text) << wait.count();
}

// Text written on one thread and read on another while the login runs.
class SharedText : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the login keeps writing.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // No put area is ever set, so a single character written to the stream arrives here instead of
  // sitting in a buffer the reader can't see. An end-of-file argument carries no character;
  // `not_eof` reports success, since returning eof would mean failure.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_ += traits_type::to_char_type(c);
    return c;
  }
  // Appends the whole run under one lock, so a reader sees all of it or none. Returning less than
  // `n` would put the stream into a failed state.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// An opener that gives up only after the watched window (`xdg-open` on a
// dead session bus) still has the address shown, during the wait; the user
// visits it by hand and the login completes.
TEST_F(SignInTest, AnOpenerThatFailsDuringTheWaitStillShowsTheAddress) {
  test_support::BrowserOpener browser;  // the user's own browser, started by hand below
  test_support::TempDir dir;
  const auto late_opener = dir.path() / "xdg-open";
  const auto give_up = dir.path() / "give-up";
  // It fails once told to, which the test does only when the wait has begun
  // (and within a minute in any case).
  std::ofstream(late_opener) << "#!/bin/sh\ni=0\nwhile [ ! -e '" << give_up.string()
                             << "' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i + 1)); done\nexit 3\n";
  fs::permissions(late_opener, fs::perms::owner_all);
  ::setenv("VELMORA_OPENER", late_opener.c_str(), 1);
  // Much shorter than the opener's life, so the login stops watching it and goes on to the wait
  // while the script is still running.
  settings_.opener_wait = 100ms;
  identity_.token("vt_live_late_opener");

  SharedText err_text;
  std::ostream err(&err_text);
  std::ostringstream out;
  // Needs no lock, unlike the error text: it is read after `login.get()`, which makes the other
  // thread's writes visible.
  std::vector<std::string> saved;
  SignInIo io;
  io.out = &out;
  io.err = &err;
  io.save_token = [&saved](const std::string& t) -> runtime::Result<void> {
    saved.push_back(t);
    return {};
  };
  net::Client client;
  // Declared after everything the lambda refers to, so it is destroyed first. The destructor of a
  // future from `std::async` waits for the task, so even a failed assertion that leaves the test
  // early can't free `io` or `client` under the running login.
  auto login = std::async(std::launch::async, [&] { return run_sign_in(settings_, client, io); });

  const std::string waiting = "Waiting for authorization (press Ctrl+C to cancel)...\n";
  ASSERT_TRUE(test_support::eventually([&] { return err_text.text().find(waiting) != std::string::npos; }))
      << err_text.text();
  // Creating the empty file is the signal; the script tests just for its existence.
  std::ofstream{give_up};
  const std::string shown = "Please visit this URL manually:\n  ";
  std::string address;
  ASSERT_TRUE(test_support::eventually([&] {
    const std::string text = err_text.text();
    const auto at = text.find(shown);
    // The text may be caught half written, so the address counts as complete once its newline is
    // there; until then the poll goes on.
    const auto end = at == std::string::npos ? at : text.find('\n', at + shown.size());
    if (end == std::string::npos) return false;
    address = text.substr(at + shown.size(), end - at - shown.size());
    return true;
  })) << err_text.text();
  // The failure must follow the waiting line directly, which proves that it was reported during
  // the wait and not before it.
  EXPECT_NE(err_text.text().find(waiting + "Failed to open browser: " + late_opener.string() +
                                 " ended with exit code 3\n" + shown + identity_.origin() + "/api/auth/authorize?"),
            std::string::npos)
      << err_text.text();

  platform::SpawnOptions by_hand;
  by_hand.set_env = {{"BROWSER_DETACHED", "1"}};  // in the foreground, as a user's browser tab
  auto visited = platform::run_captured({browser.script(), address}, by_hand, 60s);
  ASSERT_TRUE(visited && visited->status.success()) << (visited ? visited->stderr_text : visited.error());
  ASSERT_EQ(login.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(login.get(), 0) << err_text.text();
  EXPECT_EQ(saved, std::vector<std::string>{"vt_live_late_opener"});
  ASSERT_TRUE(browser.wait_done());
  EXPECT_NE(browser.page().find("Login Successful!"), std::string::npos);
}

TEST_F(SignInTest, WithEveryPortTakenNoBrowserIsOpened) {
  test_support::BrowserOpener browser;
  test_support::HttpServer a([](const auto&, auto& c) { c.respond(200, "other"); });
  test_support::HttpServer b([](const auto&, auto& c) { c.respond(200, "other"); });
  settings_.listener.ports = {a.port(), b.port()};
  auto o = login();
  EXPECT_EQ(o.code, 1);
  // An exact match, not a search: no "Opening browser" line may come before the error, so the port
  // has to be bound before the browser is started.
  EXPECT_EQ(o.err, "Failed to bind to any port in [" + std::to_string(a.port()) + ", " + std::to_string(b.port()) + "]\n");
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_TRUE(o.saved.empty());
}

TEST(TokenProbe, EachAnswerGetsItsOwnLine) {
  test_support::IdentityService service;
  net::Client client;
  struct Case {
    int status;
    const char* line;
    int code;
  } cases[] = {
      {200, "Status: connected\n", 0},
      {400, "Status: connected\n", 0},
      {401, "Status: token expired or invalid\n", 1},
      {403, "Status: could not verify (network error)\n", 1},
      {429, "Status: could not verify (network error)\n", 1},
      {500, "Status: could not verify (network error)\n", 1},
      {503, "Status: could not verify (network error)\n", 1},
      {402, "Status: could not verify (network error)\n", 1},
  };
  for (const auto& c : cases) {
    service.probe_status(c.status);
    std::ostringstream out;
    // The base ends in "/" and the probe's path begins with one, so the service sees a target that
    // starts with `//v1`, as checked below.
    EXPECT_EQ(report_token_probe(client, service.origin() + "/", {{"x-client-type", "velm-cli"}, {"x-api-token", "tok"}}, out),
              c.code);
    EXPECT_EQ(out.str(), c.line) << c.status;
  }
  auto requests = service.server().requests();
  ASSERT_FALSE(requests.empty());
  // Joined as every request is: the base's own "/" stays.
  EXPECT_EQ(requests.back().target, "//v1/summarize?url=https%3A%2F%2Fexample.com%2F");
  EXPECT_EQ(requests.back().header("x-api-token"), "tok");

  std::ostringstream out;
  // Nothing listens on this port, so no status arrives at all; the result is the same line and
  // code as for an unexpected status.
  EXPECT_EQ(report_token_probe(client, "http://127.0.0.1:" + std::to_string(test_support::unused_port()), {}, out), 1);
  EXPECT_EQ(out.str(), "Status: could not verify (network error)\n");
}

TEST(TokenFromStandardInput, FirstLineWithoutItsEnd) {
  struct Case {
    std::string in;
    std::optional<std::string> token;
  } cases[] = {
      {"vt_abc\n", "vt_abc"},
      {"  vt_abc \r\nsecond line\n", "vt_abc"},
      {"vt_no_newline", "vt_no_newline"},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {std::string(70000, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    auto got = read_token_from(in);
    EXPECT_EQ(got.has_value(), c.token.has_value()) << c.in.substr(0, 20);
    // Dereferences when both sides hold a token; a mismatch has already been reported by the check
    // above, and reading an empty optional would be undefined.
    if (got && c.token) {
      EXPECT_EQ(*got, *c.token);
    }
  }
}

TEST(SignInAddress, PkceChallengeIsTheS256OfTheVerifier) {
  // RFC 7636's own example.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = new_pkce(), b = new_pkce();
  // 43 is the length of 32 bytes in base64url without padding, and the shortest verifier RFC 7636
  // allows.
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(test_support::IdentityService::s256(a.verifier), a.challenge);
  auto s1 = new_state(), s2 = new_state();
  // The text form of a UUID: 32 hex digits and 4 hyphens. Index 14 follows `xxxxxxxx-xxxx-` (8 + 1
  // + 4 + 1) and holds the version digit, 4 for a random one.
  EXPECT_EQ(s1.size(), 36u);
  EXPECT_EQ(s1[14], '4');
  EXPECT_NE(s1, s2);
}

}  // namespace
}  // namespace app_core::cli_sign_in
