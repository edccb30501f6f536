// The network client against its peers, on a local nginx (127.0.0.1):
//
// 1. A large download (1 GiB by default) through `download_to_file` against
//    `curl -s -o`, rounds interleaved, after one untimed download by each
//    whose file is checked byte for byte against the served one. Throughput ratio = curl's wall time /
//    ours (goal >= 0.95); our peak RSS growth is printed (goal: flat, a few
//    MiB whatever the size).
// 2. 1,000 small GETs on one connection through `Client::fetch` against
//    libcurl's own multi interface driving one reused easy handle, batches
//    interleaved; each side's body is checked once. Per-request overhead ratio = ours / peer.
//
//   net_client_bench [--size-mb N] [--rounds R] [--gets N]
// The last line is the throughput ratio (the median of the rounds').
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_core/net/client.h"
#include "app_core/net/download.h"
#include "local_nginx.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace net = app_core::net;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

bool run_curl_o(const std::string& url, const fs::path& out) {
  std::string o = out.string();
  const char* argv[] = {"curl", "-s", "-f", "-o", o.c_str(), url.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
size_t keep(char* bytes, size_t size, size_t n, void* into) {
  static_cast<std::string*>(into)->append(bytes, size * n);
  return size * n;
}

// The peer: `count` GETs of `url` through libcurl's multi interface, one
// easy handle reused (so one connection), waiting with curl_multi_poll;
// the bodies are kept in `bodies` when given, else thrown away.
bool peer_multi_gets(CURLM* multi, CURL* easy, const std::string& url, int count, std::string* bodies = nullptr) {
  for (int i = 0; i < count; ++i) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bodies ? keep : discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, bodies);
    curl_multi_add_handle(multi, easy);
    int running = 1;
    while (running) {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    bool ok = true;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE && m->data.result != CURLE_OK) ok = false;
    curl_multi_remove_handle(multi, easy);
    if (!ok) return false;
  }
  return true;
}

// The bytes of the large file: every 8-byte word its own offset mixed, so
// a piece written twice, left out or moved shows.
void fill_block(std::vector<std::uint64_t>& block, std::uint64_t first_word) {
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = (first_word + i) * 0x9E3779B97F4A7C15ull;
}

bool write_pattern_file(const fs::path& path, long size_mb) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  for (long mb = 0; mb < size_mb && out; ++mb) {
    fill_block(block, static_cast<std::uint64_t>(mb) * block.size());
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  return static_cast<bool>(out.flush());
}

// Whether `path` holds exactly the large file's bytes.
bool holds_pattern(const fs::path& path, long size_mb) {
  std::error_code ec;
  if (fs::file_size(path, ec) != static_cast<std::uintmax_t>(size_mb) << 20) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint64_t> want((1 << 20) / sizeof(std::uint64_t)), got(want.size());
  for (long mb = 0; mb < size_mb; ++mb) {
    fill_block(want, static_cast<std::uint64_t>(mb) * want.size());
    if (!in.read(reinterpret_cast<char*>(got.data()), 1 << 20) || got != want) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long size_mb = 1024;
  int rounds = 7;
  int gets = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mb")) size_mb = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--gets")) gets = std::atoi(argv[i + 1]);
  }
  // Removed however the run ends, also when a failed or wrong side ends it
  // (after nginx, which is ended at exit first).
  const test_support::TempDir folder("velmora-net-bench");
  const fs::path& dir = folder.path();
  fs::path root = dir / "www";
  fs::create_directories(root);
  // Written once, then served from the page cache; the same bytes are
  // looked for in what each side downloaded.
  const std::string small_answer = "a small answer\n";
  if (!write_pattern_file(root / "big.bin", size_mb)) {
    std::fprintf(stderr, "cannot write the %ld MiB file in %s\n", size_mb, dir.c_str());
    return 1;
  }
  std::ofstream(root / "small.txt", std::ios::binary) << small_answer;
  int code = 0;
  {
    bench_support::LocalNginx nginx(dir / "nginx", root);
    net::ClientOptions options;
    options.settings = net::NetSettings{};
    net::Client client(options);

    // 1. Large download, interleaved (the side that goes first alternates,
    // so neither always meets the other's page-cache writeback; the ratio is
    // the median of the rounds' ratios). Like `curl -o`, no flush to disk and
    // no checksum; the flushed form is timed once more at the end, for the
    // record.
    long rss_before = max_rss_kib();
    net::DownloadOptions same_work;
    same_work.flush_to_disk = false;
    auto run_ours = [&] {
      auto res = net::download_to_file(client, nginx.url("/big.bin"), dir / "ours.bin", same_work);
      if (!res) std::fprintf(stderr, "download failed: %s\n", res.error().c_str());
      fs::remove(dir / "ours.bin");
      return res.has_value();
    };
    auto run_peer = [&] {
      bool ok = run_curl_o(nginx.url("/big.bin"), dir / "peer.bin");
      if (!ok) std::fprintf(stderr, "curl -o failed\n");
      fs::remove(dir / "peer.bin");
      return ok;
    };
    // Each side's answer, checked once (untimed, and warming both alike):
    // the file's bytes as served.
    {
      const auto ours_once = net::download_to_file(client, nginx.url("/big.bin"), dir / "ours.bin", same_work);
      const bool ours_right = ours_once && holds_pattern(dir / "ours.bin", size_mb);
      const bool peer_right = run_curl_o(nginx.url("/big.bin"), dir / "peer.bin") && holds_pattern(dir / "peer.bin", size_mb);
      bench_support::check_result(ours_right, "download_to_file did not write the served file's bytes");
      bench_support::check_result(peer_right, "curl -o did not write the served file's bytes");
      fs::remove(dir / "ours.bin");
      fs::remove(dir / "peer.bin");
    }
    bench_support::Interleaved large = bench_support::interleave_checked(rounds, run_ours, run_peer);
    rounds = large.rounds;
    const double ours = large.subject_s, peer = large.peer_s;
    long rss_growth_mib = (max_rss_kib() - rss_before) / 1024;
    double flushed = 0;
    if (code == 0) {
      net::DownloadOptions durable;
      durable.compute_sha256 = true;
      auto t = Clock::now();
      if (!net::download_to_file(client, nginx.url("/big.bin"), dir / "ours.bin", durable)) code = 1;
      flushed = seconds_since(t);
      fs::remove(dir / "ours.bin");
    }
    double mb = static_cast<double>(size_mb) * rounds;

    // 2. Small GETs, batches of 100 interleaved the same way.
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    net::Request small;
    small.url = nginx.url("/small.txt");
    const int batches = std::max(bench_support::kMinRounds, (gets + 99) / 100);
    gets = batches * 100;
    {
      const auto ours_once = client.fetch(small);
      std::string peer_once;
      const bool peer_ok = peer_multi_gets(multi, easy, small.url, 1, &peer_once);
      const bool ours_right = ours_once && ours_once->status == 200 && ours_once->body == small_answer;
      const bool peer_right = peer_ok && peer_once == small_answer;
      bench_support::check_result(ours_right, "Client::fetch did not answer the small file's text");
      bench_support::check_result(peer_right, "curl multi did not answer the small file's text");
    }
    bench_support::Interleaved small_gets = bench_support::interleave_checked(
        batches,
        [&] {
          for (int i = 0; i < 100; ++i) {
            const auto r = client.fetch(small);
            if (!r || r->status != 200) return false;
          }
          return true;
        },
        [&] { return peer_multi_gets(multi, easy, small.url, 100); });
    const double ours_gets = small_gets.subject_s, peer_gets = small_gets.peer_s;
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);

    if (code == 0) {
      std::printf("large download: %ld MiB x %d rounds\n", size_mb, rounds);
      std::printf("  client           %.1f MiB/s\n", mb / ours);
      std::printf("  curl -o          %.1f MiB/s\n", mb / peer);
      std::printf("  client peak RSS growth: %ld MiB\n", rss_growth_mib);
      std::printf("  client with SHA-256 and flush to disk (once): %.1f MiB/s\n", size_mb / flushed);
      std::printf("small GETs: %d\n", gets);
      std::printf("  client           %.1f us/request\n", ours_gets / gets * 1e6);
      std::printf("  curl multi       %.1f us/request\n", peer_gets / gets * 1e6);
      std::printf("per-request overhead, time client / curl multi (lower is better, median of batches): %.3f\n",
                  small_gets.ratio());
      // Throughputs: curl's time over ours, the median of the rounds'.
      bench_support::print_closing_ratio("client", "curl -o", 1.0 / large.ratio(), bench_support::speed_at_least(0.95));
    }
  }
  return code;
}
