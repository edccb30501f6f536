// Two comparisons of the link road, each against a named peer in one run:
//
// 1. A bridge round trip: `velm summarize <link>` handing its job to a
//    window (the headless application with the real dispatch, whose
//    responder answers at once through cli_complete_job) and printing the
//    answer, against `nc` exchanging the same two lines with a plain
//    loopback server that answers at once. Both sides start a process,
//    connect on 127.0.0.1 and exchange one line each way; the ratio shows
//    what the bridge and velm's start add to that.
// 2. Local subtitle extraction: `velm summarize <link> --subtitle` with no
//    window running (velm's start, our road: a private folder, the command,
//    the exact-stem pick, SRT parsing, clean-up, and the printed cues)
//    against the same yt-dlp command run directly, both on a page with
//    <track> subtitles served on 127.0.0.1; the in-process road alone is
//    compared first. The closing line is velm's, through the shim. Goal:
//    ratio at most 1.05.
//
// `velm` runs through its shim, as users start it, after a comparison of
// the bare executable. Each side's answer is checked once before timing.
//
//   bench_velm_bridge [rounds]   default 9
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_core/cli_bridge/server.h"
#include "app_core/cli_mode/local_extract.h"
#include "app_core/lib/dispatch.h"
#include "cli/velm_home.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/track_subtitle_page.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kLink = "https://www.youtube.com/watch?v=abcdefghijk";

// The peer's server: reads one line, answers one line, closes.
class LineServer {
 public:
  explicit LineServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      std::perror("line server");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string line;
        char ch = 0;
        while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~LineServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : bench_support::kMinRounds;
  bench_cli::BenchHome home(1);
  const fs::path app_data = fs::path(std::getenv("XDG_DATA_HOME")) / "co.velmora.desktop";

  // ---- 1. the bridge round trip ----
  {
    test_support::TempDir dir("velm-bridge-bench");
    shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir.path()));
    const shell::App& app = headless.app();
    app.set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    auto state = std::make_shared<app_core::cli_bridge::BridgeState>(app_core::cli_bridge::new_bridge_token());
    app.manage(state);
    app.listen("cli-summarize-job", [&app](const shell::Event& event) {
      nlohmann::ordered_json args = {{"id", event.payload["id"]}, {"ok", true}, {"summary", "the summary"}};
      std::thread([&app, args] { (void)test_support::call_command(app, "cli_complete_job", args); }).detach();
    });
    auto server = app_core::cli_bridge::BridgeServer::start(app, state, app_data);
    if (!server) fail("the bridge did not start");

    const std::string request = app_core::cli_bridge::serialize_cli_job_request(
                                    {state->token(), "00000000-0000-4000-8000-000000000000", kLink, false, false, false}) +
                                "\n";
    app_core::cli_bridge::CliJobResult answer;
    answer.id = "00000000-0000-4000-8000-000000000000";
    answer.ok = true;
    answer.summary = "the summary";
    LineServer peer_server(app_core::cli_bridge::serialize_cli_job_result(answer) + "\n");
    const fs::path request_file = dir.path() / "request.json";
    { std::FILE* f = std::fopen(request_file.c_str(), "w"); std::fputs(request.c_str(), f); std::fclose(f); }

    auto velm_with = [&](const std::string& exe) { return std::vector<std::string>{exe, "summarize", kLink}; };
    const auto velm = velm_with(VELMORA_EXE);
    const std::string nc = "nc -N 127.0.0.1 " + std::to_string(peer_server.port()) + " < '" + request_file.string() +
                           "' > /dev/null";
    // Both sides are seen to work before timing.
    if (!bench_support::run_quiet(velm)) fail("velm did not get the window's answer");
    if (std::system(nc.c_str()) != 0) fail("nc failed");
    bench_cli::compare_bare_and_shim(
        home, VELMORA_EXE, "velm bridge round trip", "nc line exchange", rounds,
        [&](const std::string& exe) -> std::function<void()> {
          return [argv = velm_with(exe)] {
            for (int i = 0; i < 10; ++i)
              if (!bench_support::run_quiet(argv)) fail("velm failed");
          };
        },
        [&] {
          for (int i = 0; i < 10; ++i)
            if (std::system(nc.c_str()) != 0) fail("nc failed");
        });
  }

  // ---- 2. local subtitle extraction ----
  {
    test_support::StaticHttpServer site;
    test_support::serve_track_subtitle_page(site);
    site.start();
    test_support::TempDir dir("velm-extract-bench");
    app_core::cli_mode::LocalTools tools{dir.path() / "data", dir.path() / "subs", dir.path() / "audio",
                                         std::chrono::minutes(2)};
    fs::create_directories(tools.app_data_dir / "libs");
    fs::create_symlink("/usr/bin/yt-dlp", tools.app_data_dir / "libs" / "yt-dlp");
    const std::string page = site.url("/page.html");
    const fs::path direct_dir = dir.path() / "direct";
    const std::vector<std::string> direct = {"/usr/bin/yt-dlp", "--no-playlist", "--write-subs", "--write-auto-subs",
                                             "--sub-langs", "zh.*,zh-Hans,zh-CN,zh-TW,en.*,en,-live_chat",
                                             "--convert-subs", "srt", "--skip-download", "--no-warnings", "-o",
                                             (direct_dir / "clip").string(), "--", page};
    auto ours = [&] {
      auto got = app_core::cli_mode::extract_subtitles_local(tools, tools.app_data_dir / "libs" / "yt-dlp", page);
      if (!std::holds_alternative<app_core::cli_mode::LocalSubtitles>(got)) fail("our extraction failed");
    };
    auto theirs = [&] {
      if (!bench_support::run_quiet(direct)) fail("yt-dlp failed");
      std::error_code ec;
      fs::remove_all(direct_dir, ec);
    };
    auto cues = app_core::cli_mode::extract_subtitles_local(tools, tools.app_data_dir / "libs" / "yt-dlp", page);
    auto* entries = std::get_if<app_core::cli_mode::LocalSubtitles>(&cues);
    bench_support::check_result(entries && !entries->empty(), "our extraction found no cues");
    theirs();
    bench_support::compare_and_print("in-process local subtitle extraction", "yt-dlp run directly", rounds, ours,
                                     theirs);

    // The same road as a user starts it: velm given a video link, which
    // finds no window and extracts with the yt-dlp of its data folder. That
    // yt-dlp is a wrapper that puts the page on 127.0.0.1 in the link's
    // place (no site is reached from here); its shell start is charged to
    // our side alone.
    fs::create_directories(app_data / "libs");
    {
      const fs::path wrapper = app_data / "libs" / "yt-dlp";
      std::FILE* f = std::fopen(wrapper.c_str(), "w");
      std::fprintf(f,
                   "#!/bin/sh\nfor a do shift; if [ \"$a\" = '%s' ]; then set -- \"$@\" '%s'; "
                   "else set -- \"$@\" \"$a\"; fi; done\nexec /usr/bin/yt-dlp \"$@\"\n",
                   kLink, page.c_str());
      std::fclose(f);
      fs::permissions(wrapper, fs::perms::owner_all);
    }
    auto velm_extract = [&](const std::string& exe) {
      return std::vector<std::string>{exe, "summarize", kLink, "--subtitle"};
    };
    const std::string printed =
        bench_cli::output_of("'" + std::string(VELMORA_EXE) + "' summarize '" + kLink + "' --subtitle 2>&1");
    for (const auto& cue : *entries)
      bench_support::check_result(printed.find(cue.text) != std::string::npos,
                                  "velm summarize --subtitle did not print the cue \"" + cue.text +
                                      "\"; it printed: " + printed.substr(0, 600));
    bench_cli::compare_bare_and_shim(
        home, VELMORA_EXE, "velm summarize --subtitle (local extraction)", "yt-dlp run directly", rounds,
        [&](const std::string& exe) -> std::function<void()> {
          return [argv = velm_extract(exe)] {
            if (!bench_support::run_quiet(argv)) fail("velm summarize --subtitle failed");
          };
        },
        theirs, bench_support::time_at_most(1.05));
  }
  return 0;
}
