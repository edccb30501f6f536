// `velm` as people use it, through the real executable: output that cannot
// be written fails the run, every service answer is read within its size
// and nesting limits, a token no header can carry is named before any
// connection, and help never goes to the network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_core/cli_mode/verb_help.h"
#include "support/browser_opener.h"
#include "support/generated_media.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"
#include "support/velm_runner.h"

namespace {

namespace fs = std::filesystem;
using test_support::BrokenOutput;
using test_support::ScriptedAnswer;
using test_support::ServiceStandIn;
using test_support::VelmRun;
using test_support::VelmRunner;
using Env = std::vector<std::pair<std::string, std::string>>;

// A JSON answer with status 200.
ScriptedAnswer answer(std::string method, std::string path, std::string body) {
  return {.method = std::move(method), .path = std::move(path), .status = 200,
          .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds valid JSON of an exact depth: nested(3) is "[[[]]]", three arrays with the innermost one
// empty.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement, before the caller can start a run that reads the file.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The service's command manifest with two commands, for `commands`, `call`
// and the help of server-defined verbs.
std::string manifest_for(const ServiceStandIn& service) {
  return nlohmann::json{{"baseUrl", service.url("/api")},
                        {"commands",
                         {{{"command", {"me"}}, {"procedure", "user.me"}, {"method", "GET"}, {"path", "/user/me"},
                           {"summary", "Account and quota"}},
                          {{"command", {"library", "list"}},
                           {"procedure", "library.list"},
                           {"method", "GET"},
                           {"path", "/library/list"},
                           {"summary", "Saved videos"},
                           {"description", "Saved videos\nNewest first, twenty at a time."}}}}}
      .dump();
}

// A window that answers one job over the loopback bridge with `reply`.
class ScriptedWindow {
 public:
  // Listens first, writes the bridge file next and starts the thread last. A client that finds the
  // file can therefore connect at once, and serve() sees a listening socket and a complete reply.
  // `velm` is used only here, to find its app data directory.
  ScriptedWindow(const VelmRunner& velm, std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname() then
    // writes the chosen one into `address`, from where it goes into the bridge file.
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    const fs::path file = velm.app_data_dir() / "cli-bridge.json";
    write_text(file, R"({"port":)" + std::to_string(ntohs(address.sin_port)) + R"(,"token":"t"})");
    // Replaces the mode with 0600, since the file holds a token. The destructor does not remove
    // the file; the next window overwrites it.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the join, or a window nobody connected to would wait forever, and
  // the socket may be closed only after the join because serve() still polls it. With no client
  // this takes about 50 ms at most, the length of one poll.
  ~ScriptedWindow() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

 private:
  // Handles one connection and then ends: reads one line, sends reply_ and closes. A second client
  // would be queued by the kernel but never answered.
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // A timeout (0) and an error (-1) both lead to another look at stop_, so the loop ends only on
    // a waiting client or on destruction.
    while (!stop_ && ::poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    // The request is read byte by byte up to its newline, or up to 65536 bytes, and then ignored:
    // the reply is the same whatever was asked.
    std::string line;
    char c = 0;
    while (line.size() < 65536 && ::recv(peer, &c, 1, 0) == 1 && c != '\n') line += c;
    const std::string out = reply_ + "\n";
    // send() may take only part of a large reply, so the loop carries on from the first unsent
    // byte. The 100 MB body makes this matter.
    for (std::size_t sent = 0; sent < out.size();) {
      // A velm that stops reading early and hangs up must give an error here, which ends the loop.
      // Without MSG_NOSIGNAL the resulting SIGPIPE would by default kill the whole test program.
      const ssize_t n = ::send(peer, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(peer);
  }
  std::string reply_;
  int listener_ = -1;
  // Written by the test's thread and read by serve() on its own thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class VelmLimits : public ::testing::Test {
 protected:
  Env service_env(const ServiceStandIn& service) const {
    return {{"VELM_API_URL", service.url("/api")}, {"VELM_API_TOKEN", "tok-123"}};
  }
  // GoogleTest makes a new fixture for each test, but all runs inside one test share this runner.
  // Settings, manifest cache and bridge file left by one run are there for the next, which is why
  // some loops below remove them first.
  VelmRunner velm_{VELMORA_EXE};
};

// ------------------------------------------------------------ lost output

TEST_F(VelmLimits, OutputThatCannotBeWrittenFailsTheRun) {
  ServiceStandIn service;
  service.add(answer("GET", "/api/v1/summarize", R"({"summary":"S","success":true})"));
  service.add(answer("GET", "/api/cli-manifest.json", manifest_for(service)));
  service.add(answer("GET", "/api/user/me", R"({"name":"me"})"));
  // Each of the 13 command lines runs once with each broken output, 26 runs in all, and all of
  // them share the one service above.
  const std::vector<std::vector<std::string>> verbs = {
      {"--help"},
      {"--version"},
      {"auth", "--help"},
      {"commands", "--help"},
      {"me", "--help"},
      {"skill"},
      {"skill", "mcp-config"},
      {"summarize"},  // the usage error's help goes to standard output
      {"summarize", "https://v.test/a"},
      {"summarize", "https://v.test/a", "--json"},
      {"auth", "check"},
      {"commands"},
      {"call", "user.me", "--json"},
  };
  // The ends of these lines are the system's own texts for ENOSPC and EPIPE, so the two failures
  // have to be told apart and not merged into one general message.
  const std::pair<BrokenOutput, const char*> outputs[] = {
      {BrokenOutput::FullDisk, "Error: cannot write to standard output: No space left on device\n"},
      {BrokenOutput::ClosedPipe, "Error: cannot write to standard output: Broken pipe\n"},
  };
  for (const auto& words : verbs) {
    for (const auto& [where, line] : outputs) {
      SCOPED_TRACE(words.front() + (words.size() > 1 ? " " + words[1] : "") +
                   (where == BrokenOutput::FullDisk ? " > /dev/full" : " | closed pipe"));
      VelmRun r = velm_.run_with_broken_output(words, where, service_env(service));
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(contains(r.err, line)) << r.err;
    }
  }
  // Progress and errors that cannot be written fail the run as well, even
  // when the result itself was written.
  VelmRun lost_err =
      velm_.run_with_broken_output({"summarize", "https://v.test/a"}, BrokenOutput::ErrorsToFullDisk, service_env(service));
  EXPECT_FALSE(lost_err.timed_out);
  // The summary did arrive on standard output, so the exit code of 1 checked next can only come
  // from the lost error stream.
  EXPECT_EQ(lost_err.out, "S\n");
  EXPECT_EQ(lost_err.exit_code, 1);
}

// ------------------------------------------------------------ hostile answers

// Each reader of a service answer, and how to make it read `body`.
struct Reader {
  // More than a label: the test compares it with "window's answer" to start the window and to
  // choose the checks, so renaming that entry changes what is tested.
  const char* name;
  std::vector<std::string> words;
  // Serves `body` where this reader reads it (plus what leads there).
  std::function<void(ServiceStandIn&, const std::string& body)> serve;
  // Without a nesting or size fault, whether the run succeeds.
  bool deep_but_allowed_succeeds;
  // The start of the error text of a body that is not JSON, and its code.
  const char* not_json_err;
  int not_json_code;
};

// Runs each of the 8 readers against each of the 5 bodies, 40 runs, every one with a fresh
// service. The checks depend on the kind of body, with a branch of its own for the window's
// refused answers.
TEST_F(VelmLimits, EveryServiceAnswerIsReadWithinItsLimits) {
  // The upload reader needs a real media file on disk, here one second of a sine tone. The
  // directory has to outlive the loop, since the reader's words hold the file's path.
  test_support::TempDir media;
  const fs::path wav = media.path() / "talk.wav";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=300:duration=1", wav.string()}));

  const std::vector<Reader> readers = {
      {"summary", {"summarize", "https://v.test/a"},
       [](ServiceStandIn& s, const std::string& b) { s.add(answer("GET", "/api/v1/summarize", b)); }, true,
       "Failed to parse response: ", 1},
      {"summary as JSON", {"summarize", "https://v.test/a", "--json"},
       [](ServiceStandIn& s, const std::string& b) { s.add(answer("GET", "/api/v1/summarize", b)); }, true,
       "Failed to parse response: ", 1},
      {"task status", {"summarize", "https://v.test/a", "--async"},
       [](ServiceStandIn& s, const std::string& b) {
         // Creating the task has to succeed, or the status answer under test would never be asked
         // for.
         s.add(answer("GET", "/api/v1/createSummaryTask", R"({"taskId":"t1"})"));
         s.add(answer("GET", "/api/v1/getSummaryTaskStatus", b));
       },
       false, "Parse error: ", 1},
      {"manifest", {"commands"},
       [](ServiceStandIn& s, const std::string& b) { s.add(answer("GET", "/api/cli-manifest.json", b)); }, false,
       "Failed to parse manifest: ", 1},
      {"procedure call", {"call", "user.me", "--json"},
       [](ServiceStandIn& s, const std::string& b) {
         // The manifest leads to /api/user/me, where the body waits. It is built inside the lambda
         // because it must name the service of this run.
         s.add(answer("GET", "/api/cli-manifest.json", manifest_for(s)));
         s.add(answer("GET", "/api/user/me", b));
       },
       true, "", 0},  // an answer that is no JSON is shown as the text it is
      {"upload target", {"summarize", wav.string()},
       [](ServiceStandIn& s, const std::string& b) { s.add(answer("GET", "/api/trpc/file.getUploadUrl", b)); },
       false, "Failed to parse upload URL response: ", 1},
      {"update manifest", {"check-update"},
       [](ServiceStandIn& s, const std::string& b) { s.add(answer("GET", "/latest.json", b)); }, false,
       "Failed to parse response: ", 1},
      // A window answer that does not read is no answer: nothing is said of
      // it, and the road goes on by itself (here to the service's summary).
      {"window's answer", {"summarize", "https://www.youtube.com/watch?v=abcdefghijk"},
       [](ServiceStandIn& s, const std::string&) {
         // The body is left unnamed because the service does not carry it: the loop hands it to a
         // ScriptedWindow. The service offers only the summary to fall back on.
         s.add(answer("GET", "/api/v1/summarize", R"({"summary":"from the service"})"));
       },
       true, "", 0},
  };
  struct Body {
    const char* name;
    std::string text;
    const char* err;  // what standard error must hold; empty: no limit named
  };
  // 127 and 128 levels lie on either side of the nesting limit, and 200,000 would strain the stack
  // of any parser that recurses once per level. The 100 MB body is valid JSON only one level deep,
  // so nothing but its size can have it refused.
  const std::vector<Body> bodies = {
      {"127 levels", nested(127), ""},
      {"128 levels", nested(128), "(nesting deeper than 127 levels)"},
      {"200,000 levels", nested(200'000), "(nesting deeper than 127 levels)"},
      {"100 MB", "[\"" + std::string(100u << 20, 'x') + "\"]", "is larger than the limit of "},
      {"not JSON", "<html>captive portal</html>", ""},
  };
  for (const Reader& reader : readers) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(std::string(reader.name) + ", " + body.name);
      ServiceStandIn service;
      reader.serve(service, body.text);
      // The window's answer carries the body as its JSON document, one
      // level of the body's nesting taken by the answer itself.
      std::optional<ScriptedWindow> window;
      // The outer brackets are cut off and the rest becomes json_body inside an object, which
      // keeps the depth as named: nested(127) becomes nested(126) in one object, 127 levels again,
      // and nested(128) still makes 128. A body that does not start with '[' is sent as it is, so
      // that the whole reply fails to parse.
      if (std::string(reader.name) == "window's answer")
        window.emplace(velm_, body.text.front() != '['
                                  ? body.text
                                  : R"({"id":"j","ok":true,"json_body":)" + body.text.substr(1, body.text.size() - 2) + "}");
      Env env = service_env(service);
      env.emplace_back("VELMORA_UPDATER_ENDPOINTS", service.url("/latest.json"));
      // None of the bodies says that a task has finished, so the task status run would have no
      // reason of its own to stop asking.
      env.emplace_back("VELMORA_CLI_POLL_INTERVAL_MS", "1");
      env.emplace_back("VELMORA_CLI_POLL_LIMIT", "1");
      // A generous limit that only catches a hang.
      VelmRun r = velm_.run_watching_memory(reader.words, env, std::chrono::seconds(120));
      // ASSERT ends the test at the first hang, so that the remaining pairs do not each wait out
      // their own 120 seconds.
      ASSERT_FALSE(r.timed_out);
      // 600 MiB, about six times the largest body, so an answer of 100 MB cannot be copied again
      // and again unnoticed.
      EXPECT_LT(r.peak_kib, 600 * 1024) << "peak resident set in KiB";
      // Either phrase counts as naming a limit. Both are parts of the texts in `bodies`, so a
      // change of wording there must be made here too, or the checks that no limit is named would
      // pass without testing anything.
      const bool limit_named = contains(r.err, "nesting deeper than") || contains(r.err, "larger than the limit");
      // Must come before the general branches: for a body over a limit they expect exit code 1,
      // while here the run has to succeed through the service. The window's 127-level answer is a
      // valid one and goes on to the last branch.
      if (std::string(reader.name) == "window's answer" && (*body.err || std::string(body.name) == "not JSON")) {
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
        EXPECT_EQ(r.out, "from the service\n");
        EXPECT_FALSE(limit_named) << r.err.substr(0, 2000);
        EXPECT_FALSE(contains(r.err, "window")) << r.err.substr(0, 2000);
        // The request log shows that the summary was really fetched from the service.
        const auto sent = service.log();
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                                [](const nlohmann::json& e) { return e.at("path") == "/api/v1/summarize"; }));
      } else if (*body.err) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, body.err)) << r.err.substr(0, 2000);
      } else if (std::string(body.name) == "not JSON") {
        EXPECT_EQ(r.exit_code, reader.not_json_code);
        EXPECT_TRUE(contains(r.err, reader.not_json_err)) << r.err.substr(0, 2000);
        EXPECT_FALSE(limit_named) << r.err;
      } else {
        EXPECT_FALSE(limit_named) << r.err;
        // For the other readers an array parses but lacks the fields they need, so they may still
        // fail, only not over a limit. With one line per bracket and the innermost pair on a
        // single line, nested(127) prints 126 + 1 + 126 = 253 lines and the window's nested(126)
        // prints 125 + 1 + 125 = 251, so a floor of 250 fits both.
        if (reader.deep_but_allowed_succeeds) {
          EXPECT_EQ(r.exit_code, 0) << r.err;
          // Printed whole: a line for each bracket but the innermost pair.
          EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 2 * 125);
        }
      }
    }
  }
}

// ------------------------------------------------------------ credentials

TEST_F(VelmLimits, ATokenNoHeaderCanCarryIsNamedBeforeAnyConnection) {
  ServiceStandIn service;
  service.add(answer("GET", "/api/v1/summarize", R"({"summary":"S"})"));
  service.add(answer("GET", "/api/cli-manifest.json", manifest_for(service)));
  // `named` is the part of the error that tells the user where the bad token came from: the
  // variable or the settings file.
  struct Source {
    const char* name;
    const char* token;
    bool in_settings_file;
    const char* named;
  };
  // In "t\x01ok" the hex escape ends at 'o', which is no hex digit. A letter from a to f in that
  // place would become part of the escape and change the character.
  const Source sources[] = {
      {"line feed in the variable", "tok\nx-evil: 1", false, "the API token in VELM_API_TOKEN contains characters "
                                                            "that cannot be sent"},
      {"carriage return in the variable", "tok\r", false, "the API token in VELM_API_TOKEN contains characters"},
      {"control character in the variable", "t\x01ok", false, "the API token in VELM_API_TOKEN contains characters"},
      {"line feed in the settings file", "file\ntok", true, "/.settings.json contains characters that cannot be sent"},
  };
  const std::vector<std::vector<std::string>> verbs = {
      {"auth", "check"}, {"summarize", "https://v.test/a"}, {"call", "user.me"}, {"me"}};
  for (const Source& source : sources) {
    for (const auto& words : verbs) {
      SCOPED_TRACE(std::string(source.name) + ": " + words.front());
      Env env = {{"VELM_API_URL", service.url("/api")}};
      // Each case leaves one source for the token: the file is written without setting the
      // variable, or the file is removed and the variable set. dump() writes the line feed as an
      // escape, so the settings file is valid JSON and the bad character appears only once it is
      // parsed.
      if (source.in_settings_file) {
        write_text(velm_.settings_path(), nlohmann::json{{"VelmoraApiToken", source.token}}.dump());
      } else {
        fs::remove(velm_.settings_path());
        env.emplace_back("VELM_API_TOKEN", source.token);
      }
      // One service sees all 16 runs and its log only grows, so each run is judged by whether the
      // length changed.
      const std::size_t before = service.log().size();
      VelmRun r = velm_.run(words, env);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(contains(r.err, source.named)) << r.err;
      EXPECT_FALSE(contains(r.err, source.token)) << "the token is never shown";
      EXPECT_EQ(service.log().size(), before) << "no request was sent";
    }
  }
  fs::remove(velm_.settings_path());
}

// ------------------------------------------------------------ help

TEST_F(VelmLimits, HelpAfterAVerbNeverTouchesTheNetwork) {
  ServiceStandIn service;  // answers nothing: any request would be logged
  const std::string manifest = manifest_for(service);
  struct Case {
    const char* label;
    std::vector<std::string> words;
    bool cached;
    std::string out_start;
    std::vector<std::string> out_parts;
  };
  const Case cases[] = {
      {"a verb nothing cached names", {"me", "--help"}, false, "`me` is no built-in command",
       {"run `velm commands` to fetch them from the service"}},
      {"a cached verb", {"library", "list", "--limit", "5", "--help"}, true, "velm library list \u2014 Saved videos\n",
       {"Newest first, twenty at a time.", "library.list (GET /library/list)", "`velm commands` fetches it again"}},
      {"a cached group", {"library", "-h"}, true, "Server-defined commands under `library`:\n",
       {"    library list  Saved videos\n"}},
      {"a verb the cache lacks", {"feed", "help"}, true, "`feed` is not in the cached list",
       {"run `velm commands` to fetch the list"}},
      {"upgrade keeps the top-level help", {"upgrade", "--help"}, false, "velm - AI video/audio summarizer CLI", {}},
      {"check-update keeps the top-level help", {"check-update", "-h"}, false, "velm - AI video/audio summarizer CLI",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removed before every case, because the two upgrade cases expect no cache but run after cases
    // that wrote one.
    fs::remove(velm_.manifest_cache_path());
    if (c.cached) write_text(velm_.manifest_cache_path(), manifest);
    VelmRun r = velm_.run(c.words, service_env(service));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // rfind with position 0 tries only the start of the text, so this means "starts with"; a
    // mismatch gives npos, not 0.
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    for (const auto& part : c.out_parts) EXPECT_TRUE(contains(r.out, part)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // One check after the loop covers all six cases, as they share the service.
  EXPECT_TRUE(service.log().empty());
}

// "--help" or "-h" after every built-in verb and its action prints that
// verb's help and starts nothing: no request, no sign-in and no browser,
// no token printed or stored, no skill written. `summarize URL --help` and
// `call x --help` keep their documented meaning and are not in this table.
TEST_F(VelmLimits, HelpAfterEveryBuiltInVerbAndActionStartsNothing) {
  ServiceStandIn service;  // answers nothing: any request would be logged
  test_support::BrowserOpener browser(/*follow=*/false);
  const std::string top_level = "velm - AI video/audio summarizer CLI";
  struct Case {
    std::vector<std::string> words;
    std::string help;  // the verb's help text; empty: the top-level help
  };
  std::vector<Case> cases;
  // Builds the same 14 rows for each spelling, 28 cases in all. The rows with "set-token
  // vt_secret_token" and "--install" would have lasting effects if the help word were overlooked,
  // and the checks after the loop look for those.
  for (const char* word : {"--help", "-h"}) {
    const std::string h = word;
    const std::vector<Case> for_word = {
        {{"summarize", h}, app_core::cli_mode::summarize_help_text()},
        {{"auth", h}, app_core::cli_mode::auth_help_text()},
        {{"auth", "check", h}, app_core::cli_mode::auth_help_text()},
        {{"auth", "login", h}, app_core::cli_mode::auth_help_text()},
        {{"auth", "set-token", h}, app_core::cli_mode::auth_help_text()},
        {{"auth", "set-token", "vt_secret_token", h}, app_core::cli_mode::auth_help_text()},
        {{"call", h}, app_core::cli_mode::call_help_text()},
        {{"skill", h}, app_core::cli_mode::skill_help_text()},
        {{"skill", "mcp-config", h}, app_core::cli_mode::skill_help_text()},
        {{"skill", "--install", h}, app_core::cli_mode::skill_help_text()},
        {{"skill", "--install", "--target", "cursor", h}, app_core::cli_mode::skill_help_text()},
        {{"upgrade", h}, ""},
        {{"self-update", h}, ""},
        {{"check-update", h}, ""},
    };
    cases.insert(cases.end(), for_word.begin(), for_word.end());
  }
  // Remembered and compared afterwards, not required to be absent, because the directory the tests
  // run in may already have a .cursor of its own.
  const bool cursor_rules_before = fs::exists(fs::current_path() / ".cursor");  // where a cursor install writes
  Env env = service_env(service);
  env.emplace_back("VELMORA_OPENER", browser.script());
  env.emplace_back("VELMORA_UPDATER_ENDPOINTS", service.url("/latest.json"));
  for (const Case& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    SCOPED_TRACE(label);
    // The time limit also catches a verb that starts its real work and waits, as a sign-in would,
    // when it should print help.
    VelmRun r = velm_.run(c.words, env, std::chrono::seconds(30));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.help.empty()) {
      EXPECT_EQ(r.out.rfind(top_level, 0), 0u) << r.out;
    } else {
      // The same text, its addresses those of the service in VELM_API_URL.
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.help.substr(0, c.help.find('\n'))) << r.out;
      // Addresses inside the text may differ from those in c.help, so the two are not compared
      // whole. An equal first line and an equal number of lines still show that the right help was
      // printed to its end.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), std::count(c.help.begin(), c.help.end(), '\n'));
    }
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(contains(r.out, "VELM_API_TOKEN=")) << "no token is printed";
  }
  // Comparing with an empty list, and not just asking whether the log is empty, makes a failure
  // print the requests that were sent.
  EXPECT_EQ(service.log(), std::vector<nlohmann::json>{});
  EXPECT_EQ(browser.opened(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(velm_.settings_path()));
  EXPECT_FALSE(fs::exists(velm_.home() / ".claude"));
  EXPECT_EQ(fs::exists(fs::current_path() / ".cursor"), cursor_rules_before);
}

// ------------------------------------------------------------ hostile texts and lengths

// A service that answers with control characters, huge error bodies and
// lengths that are no lengths: what reaches the terminal, and the exit code.
TEST_F(VelmLimits, NothingAServiceSendsDrivesTheTerminalOrPassesAsWhole) {
  test_support::TempDir media;
  const fs::path wav = media.path() / "talk.wav";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=300:duration=1", wav.string()}));
  const std::string link = "https://v.test/a";
  const std::string cut_32(32, 'c');
  // Builds a good summary whose only fault is its Content-Length, so a run can fail for no other
  // reason. 2^64 is one more than an unsigned 64-bit number can hold and would wrap to 0 in
  // careless arithmetic.
  auto with_length = [&](std::vector<std::string> lengths) {
    ScriptedAnswer a{.method = "GET", .path = "/api/v1/summarize", .status = 200, .body = R"({"summary":"cut short!!!"})",
                     .close = true};
    // The JSON is 26 bytes long and six spaces bring it to 32, which leaves it valid. In the "32"
    // and "1000" case the first length is thus exactly right, and only the disagreement between
    // the two can be refused.
    a.body.resize(32, ' ');
    // Each length becomes a header line of its own, so two lengths make two Content-Length headers
    // and not one combined value.
    for (auto& l : lengths) a.headers.push_back({"Content-Length", std::move(l)});
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::function<void(ServiceStandIn&)> serve;
    int code;
    std::string out;                 // exactly; "-" for any
    std::string err;                 // exactly; empty: see `err_parts`
    std::vector<std::string> err_parts;
  };
  const std::vector<Case> cases = {
      {"an error message with ESC, OSC, BEL and CR", {"summarize", link},
       [](ServiceStandIn& s) {
         s.add({.method = "GET", .path = "/api/v1/summarize", .status = 500, .headers = {{"Content-Type", "application/json"}},
                .body = R"({"message":"bad\u001b[31mRED\u001b]0;title\u0007X\r"})"});
       },
       1, "", "Summarizing...\nError: bad\\u001b[31mRED\\u001b]0;title\\u0007X\\u000d\n", {}},
      {"a plain error body with controls and CR LF", {"summarize", link},
       [](ServiceStandIn& s) {
         // An ordinary literal, so here the control bytes themselves are sent. The carriage return
         // before the line feed disappears from the expected text and the line feed is kept, which
         // with the message's own line end gives two.
         s.add({.method = "GET", .path = "/api/v1/summarize", .status = 502, .body = "down\x1b]0;owned\x07\r\n"});
       },
       1, "", "Summarizing...\nError: down\\u001b]0;owned\\u0007\n\n", {}},
      {"a summary and a billing note with controls", {"summarize", link},
       [](ServiceStandIn& s) {
         // U+009B is a one-character form of ESC [ and lies above the ASCII controls, so a filter
         // that looked only below 0x20 would let it through.
         s.add(answer("GET", "/api/v1/summarize",
                      R"({"summary":"S\u001b[2J\u009b1m\rgone","billingNote":"note\u0007"})"));
       },
       0, "S\\u001b[2J\\u009b1m\\u000dgone\n", "Summarizing...\n[Billing] note\\u0007\n", {}},
      {"a long error message", {"summarize", link},
       [](ServiceStandIn& s) {
         s.add({.method = "GET", .path = "/api/v1/summarize", .status = 500,
                .headers = {{"Content-Type", "application/json"}},
                .body = nlohmann::json{{"message", std::string(100000, 'm')}}.dump()});
       },
       1, "", "", {"\nError: mmmm", "\n[... cut: 100000 bytes in all]\n"}},
      {"a 100 MB error body after a failed upload", {"summarize", wav.string()},
       [](ServiceStandIn& s) {
         // The upload address leads back to this service, so the upload goes on to the PUT
         // scripted next.
         s.add(answer("GET", "/api/trpc/file.getUploadUrl",
                      nlohmann::json{{"result", {{"data", {{"json", {{"uploadUrl", s.url("/bucket/a.mp3")},
                                                                      {"fileUrl", "https://files.test/a.mp3"},
                                                                      {"filePath", "u/a.mp3"}}}}}}}}
                          .dump()));
         // Here the total is given only as more than 4194304 bytes, which is 4 MiB, while the
         // 100000-byte message above is counted exactly: reading stops long before the end of 100
         // MB.
         s.add({.method = "PUT", .path = "/bucket/a.mp3", .status = 413, .body = std::string(100u << 20, 'x')});
       },
       1, "", "",
       {"\nOSS upload failed: Upload failed with status: 413 Payload Too Large - xxxx",
        "\n[... cut: more than 4194304 bytes in all]\n"}},
      {"a length of 2^64", {"summarize", link}, [&](ServiceStandIn& s) { s.add(with_length({"18446744073709551616"})); },
       1, "", "", {"Content-Length"}},
      {"a length of 23 digits", {"summarize", link},
       [&](ServiceStandIn& s) { s.add(with_length({"99999999999999999999999"})); }, 1, "", "", {"Content-Length"}},
      {"two lengths that differ", {"summarize", link}, [&](ServiceStandIn& s) { s.add(with_length({"32", "1000"})); },
       1, "", "", {"Content-Length"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStandIn service;
    c.serve(service);
    VelmRun r = velm_.run(c.words, service_env(service), std::chrono::seconds(120));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.code) << r.err.substr(0, 2000);
    if (c.out != "-") {
      EXPECT_EQ(r.out, c.out);
    }
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    for (const auto& part : c.err_parts) EXPECT_TRUE(contains(r.err, part)) << r.err.substr(0, 2000);
    EXPECT_LT(r.err.size(), 16u * 1024) << "a short excerpt only";
    // Looks for single bytes in both streams. 0x9b is also the second byte of U+009B in UTF-8, so
    // that form is caught too, but so would be any harmless character whose encoding contains this
    // byte, should a new case print one.
    for (const std::string* text : {&r.out, &r.err})
      for (char control : {'\x1b', '\x07', '\x9b'})
        EXPECT_EQ(text->find(control), std::string::npos) << "raw control " << int(control) << " in " << *text;
  }

  // `--json` stays the same JSON: the escapes are JSON's own.
  ServiceStandIn service;
  const std::string document = R"({"summary":"S\u001b[2J\u009b1m\u007f","n":1})";
  service.add(answer("GET", "/api/v1/summarize", document));
  VelmRun r = velm_.run({"summarize", link, "--json"}, service_env(service));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compares parsed values, so spacing and the way a character is escaped may differ, but no value
  // may change.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(document));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // JSON allows a raw DEL inside a string, so a valid document alone would not prove that it was
  // escaped.
  EXPECT_EQ(r.out.find('\x7f'), std::string::npos);
}

}  // namespace
