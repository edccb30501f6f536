// SHA-256 of a 4 GB file (`--quick`: 64 MB; `--mb N`: N MB) with
// `media_file_sha256` against the peer `sha256sum`, interleaved rounds on a
// warm page cache; ratio (ours / sha256sum) printed last; goal <= 1.05.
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::size_t mb = 4096;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") mb = 64;
    if (a == "--mb" && i + 1 < argc) mb = std::strtoul(argv[++i], nullptr, 10);
  }
  std::string tmpl = (fs::temp_directory_path() / "velmora-sha-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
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
  double ours = 0, peer = 0;
  const int rounds = 3;
  std::string digest;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto d = app_core::local_batch::media_file_sha256(file.string());
    auto t1 = Clock::now();
    auto run = platform::run_captured({"sha256sum", file.string()}, {}, std::chrono::hours(1));
    auto t2 = Clock::now();
    if (!d || !run || !run->status.success() || run->stdout_text.substr(0, 64) != *d) {
      std::fprintf(stderr, "digests differ\n");
      return 1;
    }
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
  }
  fs::remove_all(dir);
  std::printf("%zu MB: ours %.3f s, sha256sum %.3f s (mean of %d)\n", mb, ours / rounds, peer / rounds, rounds);
  std::printf("ratio %.3f\n", ours / peer);
  return 0;
}
