// Ranged downloads against their peers, on a local nginx that limits each
// connection's rate (so parallel connections matter, as on the internet):
//
// 1. A large file (2 GiB by default) through the ranged road of
//    "download_file" (4 connections, 8 MiB ranges) against `aria2c` with the
//    same connections and piece size, and against one `curl -o` stream.
//    Rounds interleaved; wall-time ratios printed (goal: equal to aria2c,
//    about four times faster than curl).
// 2. Recovery after a cut connection: the same ranged download from a
//    stand-in server that cuts one range's first answer halfway, against
//    the same download without the cut; the difference is the recovery time
//    (retry wait and reconnect).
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = app_core::net;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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
  int rounds = 1;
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
  int code = 0;
  double t_ours = 0, t_aria = 0, t_curl = 0;
  {
    bench_support::LocalNginx nginx(dir / "nginx", dir / "www", rate);
    const std::string url = nginx.url("/big.bin");
    for (int r = 0; r < rounds && code == 0; ++r) {
      auto t = Clock::now();
      if (!ours(url, dir / "ours.bin")) code = 1;
      t_ours += seconds_since(t);
      t = Clock::now();
      if (!run({"aria2c", "-q", "-x4", "-s4", "-k8M", "--file-allocation=none", "--allow-overwrite=true", "-d",
                dir.string(), "-o", "aria.bin", url}))
        code = 1;
      t_aria += seconds_since(t);
      fs::remove(dir / "aria.bin");
      t = Clock::now();
      if (!run({"curl", "-s", "-f", "-o", (dir / "curl.bin").string(), url})) code = 1;
      t_curl += seconds_since(t);
      fs::remove(dir / "curl.bin");
    }
  }

  // Recovery after a cut, on the stand-in server (no rate limit).
  double t_clean = 0, t_cut = 0;
  if (code == 0) {
    std::string data(64u << 20, 'r');
    std::atomic<bool> cut_once{false};
    test_support::HttpServer server([&](const test_support::HttpRequest& req, test_support::HttpConnection& c) {
      test_support::ServeOptions o;
      if (req.path == "/cut" && req.header("range") == "bytes=16777216-25165823" && !cut_once.exchange(true))
        o.cut_after = 4u << 20;
      test_support::serve_bytes(req, c, data, o);
    });
    for (int r = 0; r < 3 && code == 0; ++r) {
      auto t = Clock::now();
      if (!ours(server.url("/clean"), dir / "clean.bin")) code = 1;
      t_clean += seconds_since(t);
      cut_once = false;
      t = Clock::now();
      if (!ours(server.url("/cut"), dir / "cut.bin")) code = 1;
      t_cut += seconds_since(t);
    }
    t_clean /= 3;
    t_cut /= 3;
  }
  fs::remove_all(dir);
  if (code != 0) return code;
  std::printf("ranged download: %ld MiB at %s per connection, %d round(s)\n", size_mb, rate.c_str(), rounds);
  std::printf("  ours (4 connections)   %.2f s\n", t_ours / rounds);
  std::printf("  aria2c -x4 -s4 -k8M    %.2f s\n", t_aria / rounds);
  std::printf("  curl -o (1 stream)     %.2f s\n", t_curl / rounds);
  std::printf("recovery after a cut connection (64 MiB, one range cut at 4 MiB): %.0f ms\n", (t_cut - t_clean) * 1000);
  std::printf("speed-up over curl (curl / ours): %.2f\n", t_curl / t_ours);
  std::printf("wall-time ratio (ours / aria2c): %.3f\n", t_ours / t_aria);
  return 0;
}
