// Ranged downloads against their peers, on a local nginx that limits each
// connection's rate (so parallel connections matter, as on the internet):
//
// 1. A large file (2 GiB by default) through the ranged road of
//    "download_file" (4 connections, 8 MiB ranges) against `aria2c` with the
//    same connections and piece size, and against one `curl -o` stream.
//    Each pair interleaved over at least nine rounds (the side that goes
//    first alternating); each ratio is the median of the rounds' ratios
//    (goal: equal to aria2c, about four times faster than curl).
// 2. Recovery after a cut connection: the same ranged download from a
//    stand-in server that cuts one range's first answer halfway, against
//    the same download without the cut, interleaved the same way; the
//    difference of the medians is the recovery time (retry wait and
//    reconnect).
//
//   ranged_download_bench [--size-mb N] [--rate R] [--rounds R]
// `--rate` is nginx's limit_rate per connection ("50m"). The last line is the
// wall-time ratio against aria2c.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_core/downloads/file_download.h"
#include "local_nginx.h"
#include "support/http_server.h"
#include "support/ratio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = app_core::net;
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const net::Client& client() {
  static const net::Client c([] {
    net::ClientOptions o;
    o.settings = net::NetSettings{};
    return o;
  }());
  return c;
}

bool ours(const std::string& url, const fs::path& out, const app_core::downloads::FileDownloadSettings& settings = {}) {
  auto r = app_core::downloads::http_download(client(), url, out.string(), {}, [](std::uint64_t, std::uint64_t, bool) {}, settings);
  if (!r) std::fprintf(stderr, "ranged download failed: %s\n", r.error().c_str());
  std::error_code ec;
  fs::remove(out, ec);
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  long size_mb = 2048;
  std::string rate = "50m";
  int rounds = bench_support::kMinRounds;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mb")) size_mb = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rate")) rate = argv[i + 1];
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  std::string tmpl = (fs::temp_directory_path() / "velmora-ranged-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir / "www");
  {
    FILE* f = std::fopen((dir / "www" / "big.bin").c_str(), "wb");
    if (!f || ::ftruncate(fileno(f), size_mb * 1024 * 1024) != 0) return 1;
    std::fclose(f);
  }
  bench_support::Interleaved vs_curl, vs_aria, cut_vs_clean;
  {
    bench_support::LocalNginx nginx(dir / "nginx", dir / "www", rate);
    const std::string url = nginx.url("/big.bin");
    auto ours_side = [&] { return ours(url, dir / "ours.bin"); };
    auto curl_side = [&] {
      bool ok = run({"curl", "-s", "-f", "-o", (dir / "curl.bin").string(), url});
      fs::remove(dir / "curl.bin");
      return ok;
    };
    auto aria_side = [&] {
      bool ok = run({"aria2c", "-q", "-x4", "-s4", "-k8M", "--file-allocation=none", "--allow-overwrite=true", "-d",
                     dir.string(), "-o", "aria.bin", url});
      fs::remove(dir / "aria.bin");
      return ok;
    };
    vs_curl = bench_support::interleave_checked(rounds, ours_side, curl_side);
    vs_aria = bench_support::interleave_checked(rounds, ours_side, aria_side);
  }

  // Recovery after a cut, on the stand-in server (no rate limit).
  {
    std::string data(64u << 20, 'r');
    std::atomic<bool> cut_once{false};
    test_support::HttpServer server([&](const test_support::HttpRequest& req, test_support::HttpConnection& c) {
      test_support::ServeOptions o;
      if (req.path == "/cut" && req.header("range") == "bytes=16777216-25165823" && !cut_once.exchange(true))
        o.cut_after = 4u << 20;
      test_support::serve_bytes(req, c, data, o);
    });
    cut_vs_clean = bench_support::interleave_checked(
        rounds,
        [&] {
          cut_once = false;
          return ours(server.url("/cut"), dir / "cut.bin");
        },
        [&] { return ours(server.url("/clean"), dir / "clean.bin"); });
  }
  fs::remove_all(dir);
  std::printf("ranged download: %ld MiB at %s per connection, %d rounds per pair\n", size_mb, rate.c_str(), vs_aria.rounds);
  std::printf("  ours (4 connections)   median %.2f s\n", vs_aria.subject_median());
  std::printf("  aria2c -x4 -s4 -k8M    median %.2f s\n", vs_aria.peer_median());
  std::printf("  curl -o (1 stream)     median %.2f s\n", vs_curl.peer_median());
  std::printf("recovery after a cut connection (64 MiB, one range cut at 4 MiB): %.0f ms\n",
              (cut_vs_clean.subject_median() - cut_vs_clean.peer_median()) * 1000);
  std::printf("speed-up over curl (curl / ours, median of rounds): %.2f\n", 1.0 / vs_curl.ratio());
  bench_support::print_ratio("ranged download_file", "aria2c -x4", vs_aria.ratio());
  return 0;
}
