// The yt-dlp runner's cost and its cancel speed.
//
// 1. Overhead per invocation: Debian's yt-dlp "--version" through
//    `run_ytdlp_with_retry` (argument building, logging, process group,
//    readers, capture) against the peer: the same command started with
//    posix_spawn and reaped with waitpid, both its outputs read whole
//    through pipes, as the runner captures them. Both run the same program
//    with the same argument, warmed once each; the sides alternate within
//    each round (bench/support/ratio.h). Every run, timed ones too, is held
//    to what it printed: the version line of the first direct run (one line,
//    nothing on standard error), exit 0. Goal: runner / peer <= 1.05.
// 2. Cancel to no process left: a stand-in yt-dlp that starts a grandchild
//    and sleeps; from `ytdlp_cancel_download` until neither process exists.
//    Goal: < 200 ms. (No peer: printed before the ratio line.)
//
// Usage: ytdlp_runner_bench [rounds]   (default 20, at least 5)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_core/yt_dlp/process_kill.h"
#include "app_core/yt_dlp/runner.h"
#include "support/peer_process.h"
#include "support/ratio.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  char state = text.size() > paren + 2 ? text[paren + 2] : '?';
  return state != 'Z' && state != 'X';
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string tmpl = (fs::temp_directory_path() / "velmora-ytdlp-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());

  app_core::yt_dlp::YtdlpContext ctx;
  ctx.app_data_dir = dir / "data";
  const std::string program = "/usr/bin/yt-dlp";
  if (!fs::exists(program)) {
    std::printf("yt-dlp not installed at %s\n", program.c_str());
    return 1;
  }

  // 1. Overhead per invocation, interleaved.
  app_core::yt_dlp::RunOptions options;
  options.label = "Bench";
  // The version line every run must print: the first direct run's.
  const auto first = bench_support::run_printed({program, "--version"});
  bench_support::check_result(first.exit_code == 0 && !first.out.empty() &&
                                  first.out.find('\n') == first.out.size() - 1 && first.err.empty(),
                              "yt-dlp --version did not print one line (\"" + first.out.substr(0, 200) + "\")");
  const std::string version = first.out;
  auto ours = [&] {
    auto out = app_core::yt_dlp::run_ytdlp_with_retry(ctx, options, [&] {
      app_core::yt_dlp::YtdlpCommand cmd;
      cmd.program = program;
      cmd.arg("--version");
      return cmd;
    });
    bench_support::check_result(out && out->success() && out->stdout_text == version && out->stderr_text.empty(),
                                "the runner's yt-dlp --version failed or captured another text (\"" +
                                    (out ? out->stdout_text.substr(0, 200) : out.error()) + "\")");
  };
  auto peer = [&] {
    const auto got = bench_support::run_printed({program, "--version"});
    bench_support::check_result(got.exit_code == 0 && got.out == version && got.err.empty(),
                                "yt-dlp --version run directly failed or printed another text (\"" +
                                    got.out.substr(0, 200) + "\")");
  };
  ours();
  peer();
  const auto overhead = bench_support::interleave(rounds, ours, peer);

  // 2. Cancel to no process left.
  fs::create_directories(dir / "data" / "libs");
  const fs::path standin = dir / "data" / "libs" / "yt-dlp";
  {
    std::ofstream(standin) << "#!/bin/sh\nsleep 300 & echo $! > '" << (dir / "grandchild").string()
                           << "'\necho $$ > '" << (dir / "self").string() << "'\nsleep 300\n";
  }
  fs::permissions(standin, fs::perms::owner_all);
  std::vector<double> cancel_ms;
  for (int i = 0; i < std::max(3, rounds / 4); ++i) {
    fs::remove(dir / "grandchild");
    fs::remove(dir / "self");
    const std::string url = "https://example.com/bench/" + std::to_string(i);
    auto session = app_core::yt_dlp::DownloadSession::begin(url);
    app_core::yt_dlp::RunOptions run;
    run.label = "Bench";
    run.session = session;
    auto pending = std::async(std::launch::async, [&] {
      return app_core::yt_dlp::run_ytdlp_with_retry(ctx, run, [&] {
        app_core::yt_dlp::YtdlpCommand cmd;
        cmd.program = standin;
        return cmd;
      });
    });
    while (!fs::exists(dir / "grandchild") || !fs::exists(dir / "self") || fs::file_size(dir / "self") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid_t grandchild = 0, self = 0;
    std::ifstream(dir / "grandchild") >> grandchild;
    std::ifstream(dir / "self") >> self;
    const auto start = Clock::now();
    app_core::yt_dlp::ytdlp_cancel_download(url);
    while (alive(grandchild) || alive(self)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    cancel_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    pending.get();
  }
  fs::remove_all(dir);

  std::printf("cancel to no process left: median %.1f ms, worst %.1f ms (goal < 200 ms)\n",
              bench_support::median(cancel_ms), *std::max_element(cancel_ms.begin(), cancel_ms.end()));
  std::printf("runner: median %.1f ms over %d rounds\n", overhead.subject_median() * 1000, overhead.rounds);
  std::printf("direct posix_spawn, output read: median %.1f ms over %d rounds (goal: ratio <= 1.05)\n",
              overhead.peer_median() * 1000, overhead.rounds);
  bench_support::print_closing_ratio("yt-dlp runner", "direct posix_spawn, output read", overhead.ratio(),
                                     bench_support::time_at_most(1.05));
  return 0;
}
