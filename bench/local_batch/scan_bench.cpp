// Scanning a media folder tree of 50,000 files in 1,000 folders (`--quick`:
// 2,000 files) with `scan_media_folder` (which walks on up to four threads)
// against `find` doing the same work: the files with a media extension, each
// looked at once for its size and times (one stat), their paths and sizes
// printed (started directly, its output thrown away). The scan turns the
// times into whole milliseconds and prints nothing, so the peer prints no
// times either: find can only write them as long decimal fractions
// (`%T@ %B@`), a formatting the scan never does. Two peers: one `find`, and
// the same `find` run as four processes at once over four quarters of the
// tree (the parallel walk a user would type; our walk's thread count). Both
// sides run warm, interleaved, the side that goes first alternating; the
// closing line is the ratio against the stronger of the two (goal: 1.2 or
// less). Printed before it: plain `find -type f` (names only, no stat), the
// floor no scan that reports sizes can reach, and the find that also prints
// the two times. Our rows are checked once against the generated tree, and
// so is the peer's count of paths.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_core/local_batch/scan.h"
#include "support/peer_process.h"
#include "support/printed_lines.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::size_t files = 50000;
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") files = 2000;
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  // Removed also when a failed side ends the benchmark early.
  const test_support::TempDir tree("velmora-scan-bench");
  const fs::path root = tree.path();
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
  // case, one pattern), each with one stat for its size and times, and
  // nothing else looked at.
  std::string pattern = ".*\\.\\(";
  const char* media[] = {"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "wma", "amr",
                         "aif", "aiff", "caf", "mp4", "mov", "m4v", "webm", "mkv", "avi",
                         "flv", "wmv", "mpeg", "mpg", "3gp", "ts", "mts", "m2ts"};
  for (const char* e : media) pattern += std::string(pattern.back() == '(' ? "" : "\\|") + e;
  pattern += "\\)";
  const std::vector<std::string> find_argv = {"find", root.string(), "-type", "f", "-iregex", pattern,
                                              "-printf", "%p %s\n"};
  std::vector<std::string> times_argv = find_argv;
  times_argv.back() = "%p %s %T@ %B@\n";
  const std::vector<std::string> plain_argv = {"find", root.string(), "-type", "f"};
  auto peer = [&] { bench_support::run_or_end(find_argv); };
  // The parallel peer: the tree's top folders dealt round-robin to four
  // finds started at once (the generated tree keeps no file at its top).
  std::vector<std::vector<std::string>> quarters(4);
  {
    std::size_t i = 0;
    for (const auto& e : fs::directory_iterator(root)) quarters[i++ % 4].push_back(e.path().string());
  }
  std::vector<std::vector<std::string>> quarter_finds;
  for (const auto& dirs : quarters) {
    if (dirs.empty()) continue;
    std::vector<std::string> argv = {"find"};
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    argv.insert(argv.end(), find_argv.begin() + 2, find_argv.end());
    quarter_finds.push_back(std::move(argv));
  }
  auto parallel_peer = [&] { bench_support::run_together_or_end(quarter_finds); };
  ours();  // the same warm page and inode caches for both sides
  peer();
  parallel_peer();
  // Three of every five files carry a media extension (.mp3, .mp4, .wav).
  std::size_t media_files = 0;
  for (std::size_t i = 0; i < files; ++i) media_files += i % 5 != 2 && i % 5 != 4;
  std::printf("%zu files, %zu media rows\n", files, rows);
  bench_support::check_result(rows == media_files, "the scan found " + std::to_string(rows) + " media files, not " +
                                                       std::to_string(media_files));
  {
    const std::size_t lines = bench_support::printed_lines(find_argv);
    bench_support::check_result(lines == media_files, "find printed " + std::to_string(lines) + " media files, not " +
                                                          std::to_string(media_files));
  }
  const auto floor = bench_support::interleave(rounds, ours, [&] { bench_support::run_or_end(plain_argv); });
  bench_support::print_ratio("scan_media_folder", "plain find -type f (names only, no stat: the floor)", floor.ratio());
  const auto with_times = bench_support::interleave(rounds, ours, [&] { bench_support::run_or_end(times_argv); });
  bench_support::print_ratio("scan_media_folder", "find -iregex <media> -printf '%p %s %T@ %B@' (the times printed too)",
                             with_times.ratio());
  const std::string find_name = "find -iregex <media> -printf '%p %s'";
  const auto one = bench_support::compare_and_print("scan_media_folder", find_name, rounds, ours, peer);
  const auto four =
      bench_support::compare_and_print("scan_media_folder", "4 x " + find_name + " at once", rounds, ours, parallel_peer);
  const bool four_stronger = four.ratio() > one.ratio();
  bench_support::print_closing_ratio("scan_media_folder",
                                     (four_stronger ? "4 x " + find_name + " at once" : find_name) + " (the stronger peer)",
                                     std::max(one.ratio(), four.ratio()), bench_support::time_at_most(1.2));
  return 0;
}
