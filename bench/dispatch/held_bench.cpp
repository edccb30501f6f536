// A short command's latency while 2,000 downloads are held by a host that
// stalls after its headers, against the same command with nothing held, in
// one process through the application's real dispatch on the headless shell.
// Each round times 1,000 calls of `get_cache_folder_path` on both sides (the
// side that goes first alternating). The held side's downloads are started,
// and its timing begins only once every download the dispatch runs at a
// time (its transfer lane, 64) is seen stalling at the host, the rest queued
// behind them; they are released and finished after it. The idle side meets
// the same machine: the same stalling host with as many connections held,
// by plain sockets of the benchmark's own outside the dispatch, so both
// sides run beside the same waking server threads and only the dispatch's
// holding differs (with an idle host the idle side's calls paid the
// processors' wake-up from sleep, and came out slower than the held ones).
// Every reply is checked. The closing line is the ratio held / idle with
// both goals: at most 3, and the held calls answered at once (99 in 100
// under 50 ms); no outside program runs these commands, so the peer is the
// same command with nothing held.
//
//   bench_dispatch_held [--quick] [--rounds N]   (--quick: 200 downloads)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/loopback_http.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/two_goals.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kCalls = 1000;
// How many downloads the dispatch's transfer lane runs at once.
constexpr int kTransfersAtOnce = 64;
// The held calls' goal: 99 in 100 answered within this.
constexpr double kCallGoalMs = 50;

// The cache folder every call must answer (the warm-up's answer).
std::string g_cache_folder;

// The calls of one side, each timed: the round's whole time and every call's.
double short_calls(const shell::App& app, std::vector<double>* each = nullptr) {
  return bench_support::seconds_of([&] {
    for (int i = 0; i < kCalls; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto reply = test_support::call_command(app, "get_cache_folder_path", Json::object(), std::chrono::seconds(60));
      if (each) each->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      const bool right = reply.contains("ok") && reply["ok"].is_object() && reply["ok"].value("path", "") != "" &&
                         (g_cache_folder.empty() || reply["ok"]["path"] == g_cache_folder);
      if (!right) {
        std::fprintf(stderr, "wrong result: get_cache_folder_path answered %s\n", reply.dump().c_str());
        std::exit(1);
      }
      if (g_cache_folder.empty()) g_cache_folder = reply["ok"]["path"].get<std::string>();
    }
  });
}

// A host that answers GETs with their headers and 16 bytes of a 4 KiB body,
// then stalls until released; other requests get the whole body at once.
class StallingHost {
 public:
  StallingHost()
      : server_([this](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
          const test_support::HeaderList headers = {{"Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT"},
                                                    {"Set-Cookie", "session=abc; Path=/"}};
          if (req.method != "GET" || req.header("range")) {
            conn.respond(200, body_, headers);
            return;
          }
          if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                          body_.substr(0, 16)))
            return;
          ++stalled_;
          while (!released_.load() && conn.wait(std::chrono::milliseconds(20))) {
          }
          conn.write(std::string_view(body_).substr(16));
        }) {}
  ~StallingHost() { release(); }

  std::string url(const std::string& path) const { return server_.url(path); }
  std::uint16_t port() const { return server_.port(); }
  std::size_t body_size() const { return body_.size(); }
  void release() { released_ = true; }
  // Waits until `count` requests stall here; ends the benchmark when they
  // do not come.
  void wait_stalled(int count) {
    if (!test_support::eventually([&] { return stalled_.load() >= count; }, std::chrono::seconds(120))) {
      std::fprintf(stderr, "only %d of %d requests reached the host\n", stalled_.load(), count);
      std::exit(1);
    }
  }

 private:
  const std::string body_ = std::string(4096, 'v');
  std::atomic<bool> released_{false};
  std::atomic<int> stalled_{0};
  test_support::HttpServer server_;  // last: stops before the flags go
};

// One GET on a plain socket, read to the end of its body; false when the
// host did not answer it whole. The host holds the body until it is
// released, after a side's timed calls: the wait for it is long, not
// endless.
bool plain_get(std::uint16_t port, const std::string& path, std::size_t body_size) {
  test_support::LoopbackSocket connection(port);
  if (!connection.connected() || !connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
    return false;
  std::string raw;
  while (!test_support::whole_answer(raw, false)) {
    const std::string more = connection.read_some(std::chrono::seconds(300), 1);
    if (more.empty()) break;
    raw += more + connection.read_some(std::chrono::milliseconds(0));
  }
  const auto answer = test_support::take_answer(raw);
  return answer && answer->status == 200 && answer->body.size() == body_size;
}

// Starts `downloads` downloads against a stalling host, times the short
// calls once they are held, then releases the host and waits for all of
// them.
double held_calls(const shell::App& app, const fs::path& dir, int downloads, int round, std::vector<double>& each) {
  StallingHost host;
  std::vector<runtime::OneShot<shell::InvokeReply>> replies;
  for (int i = 0; i < downloads; ++i) {
    const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
    replies.push_back(app.invoke(shell::InvokeMessage::from_wire(
        "download_file", {{"url", host.url("/" + name)}, {"filePath", (dir / name).string()}})));
  }
  host.wait_stalled(std::min(downloads, kTransfersAtOnce));
  const double s = short_calls(app, &each);
  host.release();
  for (auto& r : replies) {
    if (!test_support::reply_json(r, std::chrono::seconds(300)).contains("ok")) {
      std::fprintf(stderr, "a held download failed\n");
      std::exit(1);
    }
  }
  for (int i = 0; i < downloads; ++i) {
    const fs::path file = dir / ("r" + std::to_string(round) + "-" + std::to_string(i) + ".bin");
    std::error_code ec;
    if (fs::file_size(file, ec) != host.body_size()) {
      std::fprintf(stderr, "wrong result: the held download %s is not the host's %zu bytes\n", file.c_str(),
                   host.body_size());
      std::exit(1);
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  return s;
}

// The same calls beside the same stalling host, its connections held by
// plain sockets outside the dispatch.
double idle_calls(const shell::App& app) {
  StallingHost host;
  std::atomic<int> answered{0};
  std::vector<std::thread> sockets;
  for (int i = 0; i < kTransfersAtOnce; ++i)
    sockets.emplace_back([&, i] { answered += plain_get(host.port(), "/idle-" + std::to_string(i), host.body_size()); });
  host.wait_stalled(kTransfersAtOnce);
  const double s = short_calls(app);
  host.release();
  for (auto& t : sockets) t.join();
  if (answered.load() != kTransfersAtOnce) {
    std::fprintf(stderr, "the host answered %d of %d plain connections\n", answered.load(), kTransfersAtOnce);
    std::exit(1);
  }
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
  std::vector<double> held_each;
  r.rounds = std::max(rounds, bench_support::kMinRounds);
  for (int i = 0; i < r.rounds; ++i) {
    double held = 0, idle = 0;
    if (i % 2 == 0) {
      held = held_calls(app, out, downloads, i, held_each);
      idle = idle_calls(app);
    } else {
      idle = idle_calls(app);
      held = held_calls(app, out, downloads, i, held_each);
    }
    r.subject_runs.push_back(held);
    r.peer_runs.push_back(idle);
    r.subject_s += held;
    r.peer_s += idle;
  }
  bench_support::report_disturbed(r);
  std::sort(held_each.begin(), held_each.end());
  const double p99_ms = held_each[held_each.size() * 99 / 100] * 1e3;
  std::printf("get_cache_folder_path with %d downloads held: median %.3f ms a call over %d rounds; "
              "99 in 100 calls within %.3f ms, the slowest %.3f ms\n",
              downloads, r.subject_median() / kCalls * 1e3, r.rounds, p99_ms, held_each.back() * 1e3);
  std::printf("get_cache_folder_path with nothing held: median %.3f ms a call over %d rounds\n",
              r.peer_median() / kCalls * 1e3, r.rounds);
  char call_goal[160];
  std::snprintf(call_goal, sizeof call_goal, "99 in 100 held calls under %g ms (%.3f ms)", kCallGoalMs, p99_ms);
  bench_support::print_closing_ratio("short command with " + std::to_string(downloads) + " downloads held",
                                     bench_support::own_peer("short command with nothing held"), r.ratio(),
                                     bench_support::time_at_most(3), {call_goal, p99_ms < kCallGoalMs});
  return 0;
}
