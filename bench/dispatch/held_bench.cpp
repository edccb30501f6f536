// A short command's latency while 2,000 downloads are held by a host that
// stalls after its headers, against the same command with nothing held, in
// one process through the application's real dispatch on the headless shell.
// Each round times 50 calls of `get_cache_folder_path` on both sides (the
// side that goes first alternating); the held side's downloads are started,
// and its timing begins only once every download the dispatch runs at a
// time (its transfer lane, 64) is seen stalling at the host, the rest queued
// behind them; they are released and finished after it. Every reply is
// checked. The last line is the ratio held / idle (goal: 3 or less, and a
// call under 50 ms); no outside program runs these commands, so the peer is
// the same command with nothing held.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kCalls = 50;
// How many downloads the dispatch's transfer lane runs at once.
constexpr int kTransfersAtOnce = 64;

double short_calls(const shell::App& app) {
  return bench_support::seconds_of([&] {
    for (int i = 0; i < kCalls; ++i) {
      auto reply = test_support::call_command(app, "get_cache_folder_path", Json::object(), std::chrono::seconds(60));
      if (!reply.contains("ok")) {
        std::fprintf(stderr, "get_cache_folder_path: %s\n", reply.dump().c_str());
        std::exit(1);
      }
    }
  });
}

// Starts `downloads` downloads against a host that stalls, times the short
// calls once they are held, then releases the host and waits for all of
// them.
double held_calls(const shell::App& app, const fs::path& dir, int downloads, int round) {
  const std::string body(4096, 'v');
  std::atomic<bool> released{false};
  std::atomic<int> stalled{0};
  test_support::HttpServer server([&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
    const test_support::HeaderList headers = {{"Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT"},
                                              {"Set-Cookie", "session=abc; Path=/"}};
    if (req.method != "GET" || req.header("range")) {
      conn.respond(200, body, headers);
      return;
    }
    if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(0, 16)))
      return;
    ++stalled;
    while (!released.load() && conn.wait(std::chrono::milliseconds(20))) {
    }
    conn.write(std::string_view(body).substr(16));
  });
  std::vector<runtime::OneShot<shell::InvokeReply>> replies;
  for (int i = 0; i < downloads; ++i) {
    const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
    replies.push_back(app.invoke(shell::InvokeMessage::from_wire(
        "download_file", {{"url", server.url("/" + name)}, {"filePath", (dir / name).string()}})));
  }
  const int held = std::min(downloads, kTransfersAtOnce);
  if (!test_support::eventually([&] { return stalled.load() >= held; }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "only %d of %d downloads reached the host\n", stalled.load(), held);
    std::exit(1);
  }
  const double s = short_calls(app);
  released = true;
  for (auto& r : replies) {
    if (!test_support::reply_json(r, std::chrono::seconds(300)).contains("ok")) {
      std::fprintf(stderr, "a held download failed\n");
      std::exit(1);
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int downloads = 2000;
  int rounds = bench_support::kMinRounds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") downloads = 200;
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  test_support::TempDir t("velmora-held-bench");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(t / "home"));
  const shell::App& app = headless.app();
  app.set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  const fs::path out = t / "downloads";
  fs::create_directories(out);
  short_calls(app);  // warm: the folder settings are read once before timing

  bench_support::Interleaved r;
  r.rounds = std::max(rounds, bench_support::kMinRounds);
  for (int i = 0; i < r.rounds; ++i) {
    double held = 0, idle = 0;
    if (i % 2 == 0) {
      held = held_calls(app, out, downloads, i);
      idle = short_calls(app);
    } else {
      idle = short_calls(app);
      held = held_calls(app, out, downloads, i);
    }
    r.subject_runs.push_back(held);
    r.peer_runs.push_back(idle);
    r.subject_s += held;
    r.peer_s += idle;
  }
  std::printf("get_cache_folder_path with %d downloads held: median %.3f ms a call over %d rounds\n", downloads,
              r.subject_median() / kCalls * 1e3, r.rounds);
  std::printf("get_cache_folder_path with nothing held: median %.3f ms a call over %d rounds\n",
              r.peer_median() / kCalls * 1e3, r.rounds);
  bench_support::print_closing_ratio("short command with " + std::to_string(downloads) + " downloads held",
                                     bench_support::own_peer("short command with nothing held"), r.ratio(),
                                     bench_support::time_at_most(3));
  return 0;
}
