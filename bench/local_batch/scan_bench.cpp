// Scanning a media folder tree of 50,000 files in 1,000 folders (`--quick`:
// 2,000 files) with `scan_media_folder` against the peer `find` doing the same
// work: the files with a media extension, each with its size and times
// (started directly, its output thrown away). Both
// sides run warm, interleaved, the side that goes first alternating; the
// last line is the ratio ours / find (goal: 1.2 or less).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_core/local_batch/scan.h"
#include "support/peer_process.h"
#include "support/ratio.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::size_t files = 50000;
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") files = 2000;
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  std::string tmpl = (fs::temp_directory_path() / "velmora-scan-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const char* ext[] = {".mp3", ".mp4", ".txt", ".wav", ".jpg"};
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path d = root / ("a" + std::to_string(i % 50)) / ("b" + std::to_string(i % 20));
    if (i < 1000) fs::create_directories(d);
    std::ofstream(d / ("file" + std::to_string(i) + ext[i % 5])) << "x";
  }

  std::size_t rows = 0;
  auto ours = [&] {
    auto scan = app_core::local_batch::scan_media_folder(root.string(), true);
    if (!scan) {
      std::fprintf(stderr, "scan failed: %s\n", scan.error().c_str());
      std::exit(1);
    }
    rows = scan->size();
  };
  // The same work as the scan: the media files by extension (any letter
  // case, one pattern), each with its size and times, which takes a stat of
  // each of them and of nothing else. Plain `find -type f` is also timed:
  // it reads no sizes or times, so it is the floor, not the peer.
  std::string pattern = ".*\\.\\(";
  const char* media[] = {"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "wma", "amr",
                         "aif", "aiff", "caf", "mp4", "mov", "m4v", "webm", "mkv", "avi",
                         "flv", "wmv", "mpeg", "mpg", "3gp", "ts", "mts", "m2ts"};
  for (const char* e : media) pattern += std::string(pattern.back() == '(' ? "" : "\\|") + e;
  pattern += "\\)";
  const std::vector<std::string> find_argv = {"find", root.string(), "-type", "f", "-iregex", pattern,
                                              "-printf", "%p %s %T@ %B@\n"};
  const std::vector<std::string> plain_argv = {"find", root.string(), "-type", "f"};
  auto peer = [&] {
    if (!bench_support::run_quiet(find_argv)) {
      std::fprintf(stderr, "find failed\n");
      std::exit(1);
    }
  };
  ours();  // the same warm page and inode caches for both sides
  peer();
  std::printf("%zu files, %zu media rows\n", files, rows);
  const auto floor = bench_support::interleave(rounds, ours, [&] {
    if (!bench_support::run_quiet(plain_argv)) std::exit(1);
  });
  std::printf("against plain find -type f (names only, no sizes or times): %.3f\n", floor.ratio());
  bench_support::compare_and_print("scan_media_folder", "find -iregex <media> -printf '%s %T@ %B@'", rounds, ours,
                                   peer);
  fs::remove_all(root);
  return 0;
}
