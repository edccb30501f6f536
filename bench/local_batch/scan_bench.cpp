// Scanning a media folder tree of 50,000 files (`--quick`: 2,000) with
// `scan_media_folder` against the peer `find <dir> -type f` listing the same
// tree; interleaved rounds, ratio (ours / find) printed last.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_core/local_batch/scan.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::size_t files = 50000;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") files = 2000;
  std::string tmpl = (fs::temp_directory_path() / "velmora-scan-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const char* ext[] = {".mp3", ".mp4", ".txt", ".wav", ".jpg"};
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path d = root / ("a" + std::to_string(i % 50)) / ("b" + std::to_string(i % 20));
    if (i < 1000) fs::create_directories(d);
    std::ofstream(d / ("file" + std::to_string(i) + ext[i % 5])) << "x";
  }
  double ours = 0, peer = 0;
  std::size_t rows = 0;
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto scan = app_core::local_batch::scan_media_folder(root.string(), true);
    auto t1 = Clock::now();
    platform::SpawnOptions o;
    o.capture_limit = 64u << 20;
    auto run = platform::run_captured({"find", root.string(), "-type", "f"}, o, std::chrono::minutes(5));
    auto t2 = Clock::now();
    if (!scan || !run || !run->status.success()) return 1;
    rows = scan->size();
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
  }
  fs::remove_all(root);
  std::printf("%zu files, %zu media rows; scan %.4f s, find %.4f s (mean of %d)\n", files, rows, ours / rounds,
              peer / rounds, rounds);
  std::printf("ratio %.3f\n", ours / peer);
  return 0;
}
