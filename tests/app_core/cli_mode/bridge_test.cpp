// The loopback bridge between `velm` and a running window: the window side
// on the headless back end with a responder that hears "cli-summarize-job"
// and answers through `cli_complete_job` by the real dispatch, the real
// executable as the command line, and raw sockets sending what a careless
// or hostile local process would.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_core/cli_bridge/bridge_file.h"
#include "app_core/cli_bridge/records.h"
#include "app_core/cli_bridge/server.h"
#include "app_core/cli_mode/bridge_client.h"
#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/foreign_listener.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/velm_runner.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using app_core::cli_bridge::BridgeOptions;
using app_core::cli_bridge::BridgeServer;
using app_core::cli_bridge::BridgeState;

constexpr const char* kLink = "https://www.youtube.com/watch?v=abcdefghijk";

// A window instance: the headless application with the real dispatch, the
// managed bridge state and a listener writing the bridge file into the
// application-data folder `velm` reads.
class Window {
 public:
  Window(const fs::path& app_data, BridgeOptions options) : headless_(shell::AppConfig{}, shell::Paths::under(dir_.path())) {
    app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    state_ = std::make_shared<BridgeState>(app_core::cli_bridge::new_bridge_token());
    app().manage(state_);
    app().listen("cli-summarize-job", [this](const shell::Event& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event.payload);
      if (responder_) {
        Json args = responder_(event.payload);
        if (!args.is_null()) {
          // The interface answers later, from its own task.
          threads_.emplace_back([this, args] { (void)test_support::call_command(app(), "cli_complete_job", args); });
        }
      }
    });
    auto server = BridgeServer::start(app(), state_, app_data, options);
    if (!server) throw std::runtime_error(server.error());
    server_ = std::move(*server);
  }
  ~Window() {
    server_.reset();
    for (auto& t : threads_) t.join();
  }

  const shell::App& app() { return headless_.app(); }
  std::uint16_t port() const { return server_->port(); }
  const std::string& token() const { return state_->token(); }
  BridgeState& state() { return *state_; }
  void respond(std::function<Json(const Json&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  test_support::TempDir dir_;
  shell::HeadlessApp headless_;
  std::shared_ptr<BridgeState> state_;
  std::unique_ptr<BridgeServer> server_;
  std::mutex mutex_;
  std::vector<Json> events_;
  std::function<Json(const Json&)> responder_;
  std::vector<std::thread> threads_;
};

BridgeOptions quick_options() {
  BridgeOptions o;
  o.job_wait = std::chrono::milliseconds(1500);
  o.request_timeout = std::chrono::milliseconds(500);
  return o;
}

// A raw loopback connection.
struct Peer {
  int fd = -1;
  explicit Peer(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Peer() { ::close(fd); }
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the window may close early on an oversized line
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void end_sending() { ::shutdown(fd, SHUT_WR); }
  // Everything until the window closes (or 5 s pass).
  std::string read_all() {
    std::string got;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::string request_line(const std::string& token, const std::string& id = "job-1") {
  return app_core::cli_bridge::serialize_cli_job_request({token, id, kLink, false, false, false});
}

// ---- the whole road: velm -> window -> responder -> velm ----

struct RoundTripCase {
  const char* name;
  std::vector<std::string> flags;
  const char* completion;  // the responder's arguments, with "ID" for the job id
  int exit_code;
  const char* out;
  const char* err_part;
};

TEST(CliBridge, VelmGetsTheWindowsAnswer) {
  const RoundTripCase cases[] = {
      {"summary", {}, R"({"id":"ID","ok":true,"summary":"two\nlines"})", 0, "two\nlines\n", ""},
      {"failure with sign-in", {}, R"({"id":"ID","ok":false,"error":"need login","needs_auth":true})", 1, "",
       "Error: need login\nTip: Open Velmora Desktop \u2192 Settings and authorize YouTube / Bilibili.\n"},
      {"camelCase keys", {"--json"},
       R"({"id":"ID","ok":true,"jsonBody":{"success":true,"summary":"s"},"needsAuth":false})", 0,
       "{\n  \"success\": true,\n  \"summary\": \"s\"\n}\n", ""},
      {"subtitles, extra keys and startTime", {"--subtitle"},
       R"({"id":"ID","ok":true,"subtitles":[{"text":"a","startTime":1},{"text":"b","end":3,"index":1}]})",
       0, "a\nb\n", ""},
      {"only a failed body", {}, R"({"id":"ID","ok":true,"json_body":{"success":false,"message":"quota"}})", 1, "",
       "quota"},
      {"a failed body with --json", {"--json"}, R"({"id":"ID","ok":true,"json_body":{"success":false}})", 1,
       "{\n  \"success\": false\n}\n", "Error: Unknown error\n"},
      {"subtitles with a failed body", {"--subtitle"},
       R"({"id":"ID","ok":true,"subtitles":[],"json_body":{"success":false,"message":"Insufficient minutes"}})", 1, "",
       "Error: Insufficient minutes\n"},
      {"a summary with a failed body", {},
       R"({"id":"ID","ok":true,"summary":"s","json_body":{"success":false,"message":"Insufficient minutes"}})", 1,
       "s\n", "Error: Insufficient minutes\n"},
      {"ok without what was asked for", {"--subtitle"}, R"({"id":"ID","ok":true,"summary":"s"})", 1, "",
       "No subtitles in GUI result.\n"},
  };
  test_support::VelmRunner velm(VELMORA_EXE);
  Window window(velm.app_data_dir(), quick_options());
  struct stat info {};
  ASSERT_EQ(::stat((velm.app_data_dir() / "cli-bridge.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.respond([&](const Json& payload) {
      std::string text = c.completion;
      text.replace(text.find("ID"), 2, payload["id"].get<std::string>());
      return Json::parse(text);
    });
    std::vector<std::string> args{"summarize", kLink};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = velm.run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("yt-dlp is not installed"), std::string::npos) << "no fallback after an answer";
  }
  // The interface saw each job once, without the token.
  auto events = window.events();
  ASSERT_EQ(events.size(), std::size(cases));
  Json expected = Json::object();
  expected["id"] = events[2]["id"];
  expected["url"] = kLink;
  expected["subtitle"] = false;
  expected["json_output"] = true;
  expected["chapter"] = false;
  EXPECT_EQ(events[2].dump(), expected.dump());
  EXPECT_EQ(events[2]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(window.state().pending(), 0u);
}

// The set-up step's start: a fresh token, the managed state, the file in the
// application's own data folder (0600, nothing else left beside it), and a
// window that answers through the dispatch.
TEST(CliBridge, StartedLikeTheSetUpStepDoes) {
  test_support::VelmRunner velm(VELMORA_EXE);
  test_support::TempDir root;
  shell::Paths paths = shell::Paths::under(root.path());
  paths.app_data = velm.app_data_dir();
  {
    shell::HeadlessApp headless(shell::AppConfig{}, paths);
    const shell::App& app = headless.app();
    app.set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    std::vector<std::thread> answers;
    std::mutex mutex;
    app.listen("cli-summarize-job", [&](const shell::Event& event) {
      std::lock_guard lock(mutex);
      Json args = {{"id", event.payload["id"]}, {"ok", true}, {"summary", "from the set-up bridge"}};
      answers.emplace_back([&app, args] { (void)test_support::call_command(app, "cli_complete_job", args); });
    });
    app_core::cli_bridge::start_cli_bridge(app);
    auto state = app.try_state<BridgeState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->token().size(), 36u);
    const fs::path file = velm.app_data_dir() / "cli-bridge.json";
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(file); }));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto read = app_core::cli_mode::read_bridge_file(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->token, state->token());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(velm.app_data_dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"cli-bridge.json"}) << "no temporary file left";

    auto r = velm.run({"summarize", kLink});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "from the set-up bridge\n");
    std::lock_guard lock(mutex);
    for (auto& t : answers) t.join();
    state->serving.reset();  // stops the listener before the application goes
  }
}

// The window gives up first: its time-out answer sends velm to its own
// extraction instead of a silent wait.
TEST(CliBridge, WindowTimeOutLeadsToLocalExtraction) {
  test_support::VelmRunner velm(VELMORA_EXE);
  auto options = quick_options();
  options.job_wait = std::chrono::milliseconds(300);
  Window window(velm.app_data_dir(), options);
  auto r = velm.run({"summarize", kLink}, {{"VELMORA_CLI_BRIDGE_WAIT_MS", "20000"}});
  EXPECT_NE(r.err.find("GUI task timed out; falling back to in-process yt-dlp.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("yt-dlp is not installed"), std::string::npos) << r.err;
  EXPECT_EQ(window.state().pending(), 0u);

  // A window that never answers within velm's own wait: velm moves on.
  options.job_wait = std::chrono::seconds(30);
  Window silent(velm.app_data_dir(), options);
  auto quiet = velm.run({"summarize", kLink}, {{"VELMORA_CLI_BRIDGE_WAIT_MS", "400"}});
  EXPECT_FALSE(quiet.timed_out);
  EXPECT_EQ(quiet.err.find("GUI task timed out"), std::string::npos);
  EXPECT_NE(quiet.err.find("yt-dlp is not installed"), std::string::npos) << quiet.err;
}

// A signal while velm waits for the window: one ignored when velm started
// (`nohup`, a script's `&`) stays ignored, the others end the run by their
// signal, and nothing follows (no local extraction, no fallback).
TEST(CliBridge, SignalsWhileWaitingForTheWindow) {
  using Start = test_support::VelmRunner::Start;
  struct Case {
    const char* name;
    Start start;
    int number;
    int then;  // when `number` was ignored: the signal that ends the run
  };
  const Case cases[] = {
      {"SIGINT", Start::Direct, SIGINT, 0},
      {"SIGHUP", Start::Direct, SIGHUP, 0},
      {"SIGHUP under nohup, then SIGTERM", Start::Nohup, SIGHUP, SIGTERM},
      {"SIGINT to a script's background job, then SIGTERM", Start::ScriptBackground, SIGINT, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::VelmRunner velm(VELMORA_EXE);
    auto options = quick_options();
    options.job_wait = std::chrono::seconds(60);
    Window window(velm.app_data_dir(), options);  // hears the job and never answers
    auto started = velm.spawn_started(c.start, {"summarize", kLink});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(test_support::eventually([&] { return !window.events().empty(); }, std::chrono::seconds(30)))
        << started->process.stderr_text();
    EXPECT_EQ(started->ignores(c.number), c.then != 0) << "ignored at this step as at the start";
    ASSERT_EQ(::kill(started->pid, c.number), 0);
    if (c.then != 0) {
      ASSERT_EQ(::kill(started->pid, c.then), 0);
    }
    auto status = started->process.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(test_support::VelmRunner::Started::ending_signal(*status), c.then != 0 ? c.then : c.number);
    const std::string err = started->process.stderr_text();
    EXPECT_EQ(err.find("not installed"), std::string::npos) << err;
    EXPECT_EQ(err.find("Falling back"), std::string::npos) << err;
  }
}

// A process removes only the bridge file it wrote: the invoke harness run
// beside a running window (the same home) leaves the window reachable, and
// a window's exit leaves a file another window wrote since.
TEST(CliBridge, OnlyTheBridgeFileAProcessWroteGoesAtItsExit) {
  struct Case {
    const char* name;
    bool window_listens;
    bool file_stays;
  } cases[] = {{"a running window's file is back", true, true}, {"a dead window's file goes", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::VelmRunner velm(VELMORA_EXE);
    std::optional<Window> window;
    std::string file_text = R"({"port":1,"token":"0f0f0f0f-dead-4000-8000-000000000000"})";
    if (c.window_listens) {
      window.emplace(velm.app_data_dir(), quick_options());
      std::ifstream in(velm.app_data_dir() / "cli-bridge.json");
      file_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      fs::create_directories(velm.app_data_dir());
      std::ofstream(velm.app_data_dir() / "cli-bridge.json") << file_text;
      fs::permissions(velm.app_data_dir() / "cli-bridge.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    platform::SpawnOptions o;
    o.stdin_mode = platform::StdinMode::Pipe;
    o.unset_env = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
    o.set_env = {{"HOME", velm.home().string()}, {"TMPDIR", velm.tmp().string()}};
    auto harness = platform::Process::spawn({INVOKE_EXE}, std::move(o));
    ASSERT_TRUE(harness) << harness.error();
    harness->close_stdin();
    auto status = harness->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status) << harness->stderr_text();
    const fs::path file = velm.app_data_dir() / "cli-bridge.json";
    EXPECT_EQ(fs::exists(file), c.file_stays);
    if (c.file_stays) {
      std::ifstream in(file);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), file_text);
      (void)velm.run({"summarize", kLink});
      EXPECT_EQ(window->events().size(), 1u) << "the window hears the job";
    }
  }
}

TEST(CliBridge, AFileAnotherWindowWroteSinceStays) {
  test_support::TempDir data;
  ASSERT_TRUE(app_core::cli_bridge::write_bridge_file(data.path(), {4242, "our-token"}));
  const fs::path file = data.path() / "cli-bridge.json";
  app_core::cli_bridge::remove_bridge_file(data.path());
  EXPECT_FALSE(fs::exists(file)) << "ours goes";
  ASSERT_TRUE(app_core::cli_bridge::write_bridge_file(data.path(), {4242, "our-token"}));
  std::ofstream(file) << app_core::cli_bridge::serialize_cli_bridge_file({4343, "a-later-window"});
  app_core::cli_bridge::remove_bridge_file(data.path());
  EXPECT_TRUE(fs::exists(file)) << "a later window's stays";
}

// The bridge file cannot take its place (a folder stands under its name):
// the bridge does not start, and the log says why in the system's words.
TEST(CliBridge, ABridgeFileThatCannotBeWrittenEndsTheBridge) {
  test_support::TempDir data;
  fs::create_directories(data.path() / "cli-bridge.json" / "inside");
  test_support::LogCapture log;
  auto state = std::make_shared<BridgeState>(app_core::cli_bridge::new_bridge_token());
  test_support::TempDir home;
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(home.path()));
  auto server = BridgeServer::start(headless.app(), state, data.path(), quick_options());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "write file failed: Is a directory");
  EXPECT_NE(log.text().find("[cli-bridge] write file failed: Is a directory\n"), std::string::npos) << log.text();
}

// A bridge file that cannot be trusted, or one a dead window left behind,
// is passed over at once.
TEST(CliBridge, UntrustedOrStaleBridgeFilesArePassedOver) {
  test_support::VelmRunner velm(VELMORA_EXE);
  const fs::path file = velm.app_data_dir() / "cli-bridge.json";
  {
    Window window(velm.app_data_dir(), quick_options());
    window.respond([](const Json& p) { return Json{{"id", p["id"]}, {"ok", true}, {"summary", "from window"}}; });
    ASSERT_TRUE(app_core::cli_mode::read_bridge_file(file));
    ::chmod(file.c_str(), 0644);
    EXPECT_FALSE(app_core::cli_mode::read_bridge_file(file)) << "readable by others";
    auto r = velm.run({"summarize", kLink});
    EXPECT_EQ(r.out, "") << "a 0644 file is not used";
    ::chmod(file.c_str(), 0600);
    fs::rename(file, velm.app_data_dir() / "real.json");
    fs::create_symlink(velm.app_data_dir() / "real.json", file);
    EXPECT_FALSE(app_core::cli_mode::read_bridge_file(file)) << "a link";
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(app_core::cli_mode::read_bridge_file(file)) << "a FIFO";
    fs::remove(file);
    fs::rename(velm.app_data_dir() / "real.json", file);
    EXPECT_EQ(velm.run({"summarize", kLink}).out, "from window\n");
  }
  // The window is gone; its file names a closed port.
  ASSERT_TRUE(fs::exists(file));
  auto r = velm.run({"summarize", kLink}, {}, std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.err.find("yt-dlp is not installed"), std::string::npos) << r.err;
}

// A window killed before it could remove its file leaves a port that any
// local user may take; `velm` must not hand them the token and the link.
TEST(CliBridge, AStaleBridgeFileSendsNothingToAnotherUsersListener) {
  test_support::VelmRunner velm(VELMORA_EXE);
  const fs::path file = velm.app_data_dir() / "cli-bridge.json";
  std::uint16_t port = 0;
  {
    Window window(velm.app_data_dir(), quick_options());
    port = window.port();
  }
  ASSERT_TRUE(app_core::cli_mode::read_bridge_file(file)) << "the dead window's file stays";
  test_support::ForeignListener nobody(AF_INET, port,
                                       R"({"id":"x","ok":true,"summary":"FORGED SUMMARY"})" "\n");
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  const std::string link = std::string(kLink) + "&si=PRIVATE";
  auto r = velm.run({"summarize", link}, {}, std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.find("FORGED"), std::string::npos) << r.out;
  EXPECT_NE(r.exit_code, 0);
  // The run goes on as without a window, and says why it passed it over.
  EXPECT_NE(r.err.find("yt-dlp is not installed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Not using the window: the bridge port 127.0.0.1:" + std::to_string(port) +
                       " is not held by this user"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(nobody.stop(), "") << "nothing reached the other user";
}

// Another user may listen on "::" alone (IPv6 only) at the window's port,
// beside the window's 127.0.0.1: such a socket takes no connection of
// `velm`'s, so the window is still used.
TEST(CliBridge, AnotherUsersIpv6OnlyWildcardOnTheWindowsPortLeavesTheWindowInUse) {
  test_support::VelmRunner velm(VELMORA_EXE);
  Window window(velm.app_data_dir(), quick_options());
  test_support::ForeignListener nobody(AF_INET6, "::", /*v6only=*/true, window.port());
  if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
  window.respond([](const Json& payload) {
    return Json{{"id", payload["id"]}, {"ok", true}, {"summary", "from the window"}};
  });
  auto r = velm.run({"summarize", kLink}, {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "from the window\n");
  EXPECT_EQ(r.err.find("Not using the window"), std::string::npos) << r.err;
  EXPECT_EQ(nobody.stop(), "");
}

// ---- what a hostile local process sends ----

struct BadRequestCase {
  const char* name;
  std::function<std::string(const std::string& token)> bytes;
  bool end_sending;   // close our sending side after the bytes
  const char* reply;  // the start of the reply; "" for none
};

TEST(CliBridge, BadRequestsAreRefusedWithoutAnEvent) {
  const BadRequestCase cases[] = {
      {"1 MB line", [](const std::string&) { return std::string(1 << 20, 'x') + "\n"; }, false,
       R"({"id":"","ok":false,"error":"invalid job request: request line longer than 65536 bytes"})"},
      {"empty line", [](const std::string&) { return std::string("\n"); }, false,
       R"({"id":"","ok":false,"error":"invalid job request: )"},
      {"not an object", [](const std::string&) { return std::string("[1,2]\n"); }, false,
       R"({"id":"","ok":false,"error":"invalid job request: )"},
      {"missing key",
       [](const std::string& t) {
         return R"({"token":")" + t + R"(","id":"x","url":"u","subtitle":false,"json_output":false})" + "\n";
       },
       false, R"({"id":"","ok":false,"error":"invalid job request: )"},
      {"duplicate key",
       [](const std::string& t) {
         return R"({"token":")" + t + R"(","id":"x","id":"y","url":"u","subtitle":false,"json_output":false,"chapter":false})" + "\n";
       },
       false, R"({"id":"","ok":false,"error":"invalid job request: )"},
      {"token of another length", [](const std::string& t) { return request_line(t + "0") + "\n"; }, false,
       R"({"id":"job-1","ok":false,"error":"cli-bridge token mismatch"})"},
      {"token of the same length",
       [](const std::string& t) {
         std::string wrong = t;
         wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
         return request_line(wrong) + "\n";
       },
       false, R"({"id":"job-1","ok":false,"error":"cli-bridge token mismatch"})"},
      {"token in capitals",
       [](const std::string& t) {
         std::string upper = t;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return request_line(upper) + "\n";
       },
       false, R"({"id":"job-1","ok":false,"error":"cli-bridge token mismatch"})"},
      {"CRLF line end, wrong token", [](const std::string& t) { return request_line(t + "x") + "\r\n"; }, false,
       R"({"id":"job-1","ok":false,"error":"cli-bridge token mismatch"})"},
      {"no line feed, then end of sending", [](const std::string& t) { return request_line(t + "x"); }, true,
       R"({"id":"job-1","ok":false,"error":"cli-bridge token mismatch"})"},
      // A page in the user's browser that rebound its name to 127.0.0.1
      // speaks HTTP, and cannot know the token: refused before anything.
      {"a browser's request for another host",
       [](const std::string&) {
         return std::string("POST / HTTP/1.1\r\nHost: attacker.example:80\r\nContent-Type: text/plain\r\n\r\n") +
                request_line("guess") + "\n";
       },
       false, R"({"id":"","ok":false,"error":"invalid job request: )"},
      {"not UTF-8", [](const std::string&) { return std::string("{\"token\":\"\xff\xfe\"}\n"); }, false, ""},
      {"nothing at all", [](const std::string&) { return std::string(); }, false, ""},
      {"half a line that never ends", [](const std::string& t) { return request_line(t).substr(0, 20); }, false, ""},
  };
  test_support::TempDir data;
  Window window(data.path(), quick_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(window.port());
    peer.send_all(c.bytes(window.token()));
    if (c.end_sending) peer.end_sending();
    const std::string reply = peer.read_all();
    if (*c.reply == '\0') {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
      EXPECT_EQ(reply.back(), '\n');
      EXPECT_EQ(reply.find('\n'), reply.size() - 1) << "one line";
    }
  }
  EXPECT_TRUE(window.events().empty());
  EXPECT_EQ(window.state().pending(), 0u);
}

// Idle connections beyond the limit neither stop the listener nor starve a
// real request once the idle ones have been dropped.
TEST(CliBridge, IdleConnectionsDoNotStarveTheBridge) {
  test_support::TempDir data;
  Window window(data.path(), quick_options());
  window.respond([](const Json& p) { return Json{{"id", p["id"]}, {"ok", true}, {"summary", "served"}}; });
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Peer>(window.port()));
  app_core::cli_mode::BridgeClientOptions options;
  options.reply_timeout = std::chrono::seconds(10);
  std::optional<app_core::cli_bridge::CliJobResult> result;
  ASSERT_TRUE(test_support::eventually([&] {
    result = app_core::cli_mode::submit_gui_job(data.path() / "cli-bridge.json",
                                                {"", "real-job", kLink, false, false, false}, options);
    return result.has_value();
  }, std::chrono::seconds(30)));
  EXPECT_EQ(result->summary.value_or(""), "served");
}

// Any number of jobs wait at once: each is handed to the interface.
TEST(CliBridge, EveryWaitingJobIsServed) {
  test_support::TempDir data;
  Window window(data.path(), quick_options());  // hears the jobs and answers none
  std::vector<std::unique_ptr<Peer>> jobs;
  for (int i = 0; i < 24; ++i) {
    jobs.push_back(std::make_unique<Peer>(window.port()));
    jobs.back()->send_all(request_line(window.token(), "job-" + std::to_string(i)) + "\n");
  }
  EXPECT_TRUE(test_support::eventually([&] { return window.events().size() == 24; }, std::chrono::seconds(30)))
      << window.events().size();
  EXPECT_EQ(window.state().pending(), 24u);
}

// ---- the completion command ----

TEST(CliBridge, CompletionCommandThroughTheDispatch) {
  test_support::TempDir data;
  Window window(data.path(), quick_options());
  auto call = [&](Json args) { return test_support::call_command(window.app(), "cli_complete_job", std::move(args)); };
  EXPECT_EQ(call({{"id", "nobody"}, {"ok", true}}).dump(), R"({"ok":null})");

  // Two requests under one id: the first is answered as dropped.
  Peer first(window.port());
  first.send_all(request_line(window.token(), "same") + "\n");
  ASSERT_TRUE(test_support::eventually([&] { return window.events().size() == 1; }));
  Peer second(window.port());
  second.send_all(request_line(window.token(), "same") + "\n");
  EXPECT_EQ(first.read_all(),
            R"({"id":"same","ok":false,"summary":null,"subtitles":null,"json_body":null,"error":"GUI dropped the job channel","needs_auth":null})"
            "\n");
  ASSERT_TRUE(test_support::eventually([&] { return window.events().size() == 2; }));

  // Calls that do not read are refused and complete nothing: both spellings
  // with different values, a subtitle item without text. The job still
  // takes the good completion that follows.
  auto refused = call({{"id", "same"}, {"ok", true}, {"needs_auth", true}, {"needsAuth", false}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("needs_auth"), std::string::npos);
  auto no_text = call({{"id", "same"}, {"ok", true}, {"subtitles", Json::array({Json{{"start", 1}}})}});
  ASSERT_TRUE(no_text.contains("error")) << no_text.dump();
  EXPECT_NE(no_text["error"].get<std::string>().find("missing field `text`"), std::string::npos) << no_text.dump();
  EXPECT_EQ(window.state().pending(), 1u);
  EXPECT_EQ(call({{"id", "same"}, {"ok", true}, {"summary", "good"}}).dump(), R"({"ok":null})");
  const std::string answer = second.read_all();
  EXPECT_NE(answer.find(R"("ok":true,"summary":"good")"), std::string::npos) << answer;
  EXPECT_EQ(window.state().pending(), 0u);

  // A completion after the job ended changes nothing.
  EXPECT_EQ(call({{"id", "same"}, {"ok", true}}).dump(), R"({"ok":null})");
  // Without a readable id nothing can be ended: only the refusal.
  EXPECT_TRUE(call({{"id", nullptr}, {"ok", true}}).contains("error"));
}

}  // namespace
