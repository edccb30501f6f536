// SHA-256 of a 1 GB file (`--quick`: 64 MB; `--mb N`: N MB) with
// `media_file_sha256` against the peer `openssl dgst -sha256` (started
// directly, its output thrown away): OpenSSL uses the processor's SHA
// instructions where there are any, which coreutils' `sha256sum` does not,
// so it is the fastest hasher a user has at hand. Interleaved rounds on a
// warm page cache. The digests are compared once before timing. The last
// line is the time ratio ours / openssl (goal: 1.05 or less). One gigabyte
// keeps the twenty hashes of each side within a few minutes on a loaded
// machine (four took eight minutes with the machine nearly idle) and still
// gives each hash about a second of work.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app_core/local_batch/scan.h"
#include "platform/process.h"
#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::size_t mb = 1024;
  int rounds = bench_support::kMinRounds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") mb = 64;
    if (a == "--mb" && i + 1 < argc) mb = std::strtoul(argv[++i], nullptr, 10);
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  // Removed also when a failed side ends the benchmark early.
  const test_support::TempDir dir("velmora-sha-bench");
  const fs::path file = dir / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t m = 0; m < mb; ++m) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Both compute the same digest (checked once, outside the timing).
  auto ours_digest = app_core::local_batch::media_file_sha256(file.string());
  const std::vector<std::string> peer_argv = {"openssl", "dgst", "-sha256", "-r", file.string()};
  auto check = platform::run_captured(peer_argv, {}, std::chrono::hours(1));
  bench_support::check_result(ours_digest && check && check->status.success() &&
                                  check->stdout_text.substr(0, 64) == *ours_digest,
                              "media_file_sha256 and openssl dgst -sha256 give different digests");
  auto ours = [&] {
    if (!app_core::local_batch::media_file_sha256(file.string())) std::exit(1);
  };
  auto peer = [&] { bench_support::run_or_end(peer_argv); };
  std::printf("%zu MB file\n", mb);
  bench_support::compare_and_print("media_file_sha256", "openssl dgst -sha256", rounds, ours, peer,
                                   bench_support::time_at_most(1.05));
  return 0;
}
