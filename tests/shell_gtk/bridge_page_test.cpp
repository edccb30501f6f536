// The command line's jobs against a real window: a page that never listens
// for them gets `velm` its fallback answer at once, a page that listens
// answers through `cli_complete_job`, and connections that never show the
// token or whose `velm` went away never keep the real job from the page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "app_core/cli_bridge/server.h"
#include "app_core/cli_mode/bridge_client.h"
#include "gtk_test_support.h"
#include "support/velm_runner.h"

namespace {

using gtk_test::GtkFixture;
using namespace std::chrono_literals;
namespace bridge = app_core::cli_bridge;

constexpr const char* kLink = "https://www.youtube.com/watch?v=abcdefghijk";

// A window instance: a content window on the fixture page `page`, the
// bridge's state and its listener. The page's calls reach `ready` and the
// real `cli_complete_job`.
struct BridgedWindow {
  GtkFixture f;
  test_support::TempDir scratch{"velmora-bridge"};
  std::filesystem::path data;  // where the bridge file goes: `velm`'s application-data folder
  std::shared_ptr<bridge::BridgeState> state = std::make_shared<bridge::BridgeState>(bridge::new_bridge_token());
  std::unique_ptr<bridge::BridgeServer> server;
  std::atomic<bool> ready{false};

  BridgedWindow(const std::string& page, bridge::BridgeOptions options, std::filesystem::path data_dir = {})
      : data(data_dir.empty() ? scratch.path() : std::move(data_dir)) {
    f.app().manage(state);
    f.app().set_permission_check([](const std::string&, const std::string&, const std::string&,
                                    const std::string&) -> runtime::Result<void> { return {}; });
    f.app().set_invoke_handler([this](const shell::App&, shell::InvokeMessage m, shell::Resolver r) {
      if (m.command == "ready") {
        ready = true;
        r.resolve(nullptr);
      } else if (m.command == "cli_complete_job") {
        auto done = bridge::cli_complete_job(*state, records::Args(m.command, m.args));
        done ? r.resolve(nullptr) : r.reject(done.error());
      } else {
        return false;
      }
      return true;
    });
    auto started = bridge::BridgeServer::start(f.app(), state, data, options);
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    shell::WindowConfig config;
    config.url = page;
    if (!f.app().create_window("main", config) || !f.gtk->start() || !f.loop_until([&] { return ready.load(); }))
      throw std::runtime_error("the page did not load");
  }
  ~BridgedWindow() { server.reset(); }

  // What `velm` gets for a job on `link`, the loop turning meanwhile.
  std::optional<bridge::CliJobResult> submit(const std::string& link, std::chrono::milliseconds limit) {
    app_core::cli_mode::BridgeClientOptions client;
    client.reply_timeout = limit;
    auto job = std::async(std::launch::async, [&, link] {
      return app_core::cli_mode::submit_gui_job(data / "cli-bridge.json", {"", "job-" + link, link, false, false, false},
                                                client);
    });
    f.loop_until([&] { return job.wait_for(0s) == std::future_status::ready; }, limit + 5s);
    return job.get();
  }
};

// Jobs wait long for the page here: an answer that comes at once did not
// come from the wait running out.
bridge::BridgeOptions patient() {
  bridge::BridgeOptions o;
  o.job_wait = 120s;
  o.request_timeout = 500ms;
  return o;
}

// `velm summarize` with a video link, the real executable, against the
// window: the page's answer is printed, or with no page listening `velm`
// goes on to its own extraction (here: no yt-dlp installed) at once.
TEST(BridgePage, VelmGetsThePagesAnswerOrGoesOnAtOnce) {
  struct Case {
    const char* page;
    const char* out;  // part of what `velm` prints on standard output
    std::vector<const char*> err;
  };
  const Case cases[] = {
      {"cli_job.html", "",
       {"GUI task timed out; falling back to in-process yt-dlp.\n", "yt-dlp is not installed"}},
      {"cli_job.html?listen=1", "from the page: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    test_support::VelmRunner velm(VELMORA_EXE);
    BridgedWindow window(c.page, patient(), velm.app_data_dir());
    // velm waits 60 s, the window 120 s for a page: an answer in between
    // came at once.
    auto run = std::async(std::launch::async, [&] {
      return velm.run({"summarize", kLink}, {{"VELMORA_CLI_BRIDGE_WAIT_MS", "60000"}}, 90s);
    });
    ASSERT_TRUE(window.f.loop_until([&] { return run.wait_for(0s) == std::future_status::ready; }, 100s));
    auto r = run.get();
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.out.find(std::string(c.out) + (*c.out ? kLink : "")), std::string::npos) << r.out;
    for (const char* part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    EXPECT_EQ(window.state->pending(), 0u);
  }
}

// A raw loopback connection.
struct Peer {
  int fd = -1;
  explicit Peer(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Peer() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void send_text(const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Whether the window has closed the connection (checked without waiting).
  bool closed_by_window() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char b[256];
    return ::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0;
  }
};

TEST(BridgePage, StrangersAndAbandonedJobsNeverKeepARealJobFromThePage) {
  BridgedWindow window("cli_job.html?listen=1", patient());
  const auto port = window.server->port();
  // 200 connections that never send a byte.
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Peer>(port));
  // 20 jobs the page does not answer, each left by its `velm` at once.
  for (int i = 0; i < 20; ++i) {
    Peer job(port);
    job.send_text(bridge::serialize_cli_job_request({window.state->token(), "gone-" + std::to_string(i),
                                                     "https://www.youtube.com/watch?v=unanswered", false, false,
                                                     false}) +
                  "\n");
    // The window has it before it goes.
    ASSERT_TRUE(window.f.loop_until([&] { return window.state->pending() > static_cast<std::size_t>(i); }, 30s));
    job.close();
  }
  // Left jobs keep waiting for the page, as every job does.
  EXPECT_EQ(window.state->pending(), 20u);
  // A request line that stops half way is closed once its short limit passes.
  Peer stalled(port);
  stalled.send_text("{\"token\":\"");
  ASSERT_TRUE(window.f.loop_until([&] { return stalled.closed_by_window(); }, 30s));

  auto result = window.submit(kLink, 60s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->summary.value_or(""), std::string("from the page: ") + kLink);
}

}  // namespace
