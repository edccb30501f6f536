// Ranged downloads against their peers, on a local server whose rate limit
// binds every connection from its first byte (rate_bound_server.h: a token
// bucket per connection, no request served ahead of the limit), so parallel
// connections matter, as on the internet, and short ranges gain nothing:
//
// 1. A file (192 MiB by default) through the ranged road of
//    "download_file" (4 connections, 8 MiB ranges) against `aria2c` with the
//    same connections and the same pieces (the file split at 8 MiB
//    boundaries, `--piece-length`, `-k`, `-s`; aria2c asks for each
//    connection's run of pieces in one open range, which the per-connection
//    limit binds just the same), and against one `curl -o` stream. How each side cut
//    the file (its answers and their largest) is printed, and each side's
//    file is checked once against the served bytes. Each pair interleaved
//    over at least nine rounds (the side that goes first alternating); each
//    ratio is the median of the rounds' ratios (goal: aria2c's time or
//    better, at most 1.05; about four times faster than curl).
// 2. Recovery after a cut connection: the same ranged download from a
//    stand-in server that cuts one range's first answer halfway, against
//    the same download without the cut, interleaved the same way; the
//    difference of the medians is the recovery time (retry wait and
//    reconnect).
//
//   ranged_download_bench [--size-mb N] [--rate-mb R] [--rounds R]
// `--rate-mb` is each connection's limit in MiB/s (default 16); the default
// run takes about four minutes. The last line is the wall-time ratio
// against aria2c.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_core/downloads/file_download.h"
#include "rate_bound_server.h"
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

bool same_file(const fs::path& file, const std::string& data) {
  std::ifstream in(file, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return got == data;
}

// How a side cut the file: its answers and the largest of them.
void print_cut(const char* side, const std::vector<std::size_t>& answers) {
  const std::size_t largest = answers.empty() ? 0 : *std::max_element(answers.begin(), answers.end());
  std::printf("  %-24s %zu answers, the largest %.2f MiB\n", side, answers.size(), largest / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  long size_mb = 192;
  double rate_mb = 16;
  int rounds = bench_support::kMinRounds;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mb")) size_mb = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rate-mb")) rate_mb = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  const std::uint64_t piece = app_core::downloads::FileDownloadSettings{}.range_bytes;
  if (size_mb < 32 || rate_mb <= 0) {
    std::fprintf(stderr, "--size-mb must be at least 32 and --rate-mb above 0\n");
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "velmora-ranged-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  // Bytes that differ along the file, so a piece put in the wrong place shows.
  std::string data(static_cast<std::size_t>(size_mb) << 20, '\0');
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t v = i * 0x9E3779B97F4A7C15ull;
    std::memcpy(&data[i], &v, std::min<std::size_t>(8, data.size() - i));
  }
  bench_support::Interleaved vs_curl, vs_aria, cut_vs_clean;
  {
    bench_net::RateBoundServer server(data, rate_mb * 1048576.0);
    const std::string url = server.url("/big.bin");
    const std::string segments = std::to_string((data.size() + piece - 1) / piece);
    const std::string piece_mib = std::to_string(piece >> 20) + "M";
    const std::vector<std::string> curl = {"curl", "-s", "-f", "-o", (dir / "curl.bin").string(), url};
    const std::vector<std::string> aria = {"aria2c", "-q", "-x4", "-s" + segments, "-k" + piece_mib,
                                           "--piece-length=" + piece_mib,
                                           "--file-allocation=none", "--allow-overwrite=true", "-d", dir.string(),
                                           "-o", "aria.bin", url};
    // Each side once, untimed: its file is the served one, and its cut shown.
    std::printf("how each side cut %ld MiB at %.0f MiB/s a connection:\n", size_mb, rate_mb);
    auto got = app_core::downloads::http_download(client(), url, (dir / "ours.bin").string(), {},
                                                  [](std::uint64_t, std::uint64_t, bool) {}, {});
    bench_support::check_result(got.has_value() && same_file(dir / "ours.bin", data),
                                "our ranged download did not write the served file");
    fs::remove(dir / "ours.bin");
    print_cut("ours (4 connections)", server.take_answers());
    bench_support::check_result(run(aria) && same_file(dir / "aria.bin", data), "aria2c did not write the served file");
    fs::remove(dir / "aria.bin");
    const auto aria_answers = server.take_answers();
    print_cut(("aria2c -x4 -s" + segments + " -k" + piece_mib).c_str(), aria_answers);
    std::printf("  (aria2c asks for a connection's run of pieces in one open range; the limit binds it the same)\n");
    bench_support::check_result(run(curl) && same_file(dir / "curl.bin", data), "curl did not write the served file");
    fs::remove(dir / "curl.bin");
    print_cut("curl -o (1 stream)", server.take_answers());

    auto ours_side = [&] { return ours(url, dir / "ours.bin"); };
    auto curl_side = [&] {
      bool ok = run(curl);
      fs::remove(dir / "curl.bin");
      return ok;
    };
    auto aria_side = [&] {
      bool ok = run(aria);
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
  std::printf("ranged download: %ld MiB at %.0f MiB/s a connection, %d rounds per pair\n", size_mb, rate_mb,
              vs_aria.rounds);
  std::printf("  ours (4 connections)   median %.2f s\n", vs_aria.subject_median());
  std::printf("  aria2c -x4, 8 MiB      median %.2f s\n", vs_aria.peer_median());
  std::printf("  curl -o (1 stream)     median %.2f s\n", vs_curl.peer_median());
  std::printf("recovery after a cut connection (64 MiB, one range cut at 4 MiB): %.0f ms\n",
              (cut_vs_clean.subject_median() - cut_vs_clean.peer_median()) * 1000);
  std::printf("speed-up over curl (curl / ours, median of rounds): %.2f\n", 1.0 / vs_curl.ratio());
  bench_support::print_closing_ratio("ranged download_file", "aria2c -x4 with the same 8 MiB pieces", vs_aria.ratio(),
                                     bench_support::time_at_most(1.05));
  return 0;
}
