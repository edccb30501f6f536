// Local-file benchmarks, each against a named peer in the same run:
//
//   list     list_directory of a folder with 100,000 files; peers: `ls -f`
//            (unsorted names only, no metadata) and `find -printf '%s %T@'`,
//            which also stats every entry as list_directory does: one find,
//            and four at once, each taking a quarter of the names, as
//            list_directory stats them on up to four threads (the closing
//            line is against the stronger; goal: at most 1.2).
//   history  local_history_list of 10,000 records (about 300 bytes each);
//            peer: `find -name '*.json' -exec cat {} +`, which reads every
//            record file once. Time and the peak memory the call adds.
//
// Peak memory is measured in a forked child: the rise of its resident-size
// high-water mark over where it stood when the call began. Everything lives
// in a temporary folder of the benchmark's own, removed at the end (also
// when a failed side ends the benchmark early). Every peer is started
// directly, without a shell; one that fails ends the benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/file_ops/file_access.h"
#include "app_core/local_history/store.h"
#include "support/peer_process.h"
#include "support/printed_lines.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fo = app_core::file_ops;
namespace st = app_core::local_history::store;

constexpr int kEntries = 100000;
constexpr int kRecords = 10000;

fs::path g_root, g_listed, g_history;
double g_best_ls = 0, g_best_list = 0, g_best_find = 0, g_best_cat = 0, g_best_history = 0;
long g_history_peak_kib = -1;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
void keep_best(double& best, double t) { best = best == 0 ? t : std::min(best, t); }

std::vector<std::string> ls_argv() { return {"ls", "-f", g_listed.string()}; }

// find stating the listed folder's entries: all of them, or those whose
// names match one of `names`.
std::vector<std::string> find_argv(const std::vector<std::string>& names = {}) {
  std::vector<std::string> argv = {"find", g_listed.string(), "-mindepth", "1", "-maxdepth", "1"};
  if (!names.empty()) {
    argv.push_back("(");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) argv.push_back("-o");
      argv.insert(argv.end(), {"-name", names[i]});
    }
    argv.push_back(")");
  }
  argv.insert(argv.end(), {"-printf", "%s %T@\n"});
  return argv;
}

// Four finds, each stating a quarter of the entries: the names' numbers by
// their last two digits, 00-24, 25-49, 50-74 and 75-99.
const std::vector<std::vector<std::string>>& quarter_finds() {
  static const std::vector<std::vector<std::string>> quarters = {
      find_argv({"Clip ????[01]? *", "Clip ????2[0-4] *"}), find_argv({"Clip ????2[5-9] *", "Clip ????[34]? *"}),
      find_argv({"Clip ????[56]? *", "Clip ????7[0-4] *"}), find_argv({"Clip ????7[5-9] *", "Clip ????[89]? *"})};
  return quarters;
}

long proc_status_kib(const char* key) {
  long value = -1;
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return value;
  char line[256];
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0) value = std::atol(line + std::strlen(key));
  std::fclose(f);
  return value;
}

long peak_growth_kib(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);  // resets the high-water mark
      std::fclose(f);
    }
    const long start = proc_status_kib("VmRSS:");
    work();
    const long grown = proc_status_kib("VmHWM:") - start;
    _exit(write(fds[1], &grown, sizeof grown) == sizeof grown ? 0 : 1);
  }
  ::close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  ::close(fds[0]);
  waitpid(pid, nullptr, 0);
  return grown;
}

void make_entries() {
  fs::create_directories(g_listed);
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = fmt::format("{}/Clip {:06} take.{}", g_listed.string(), (i * 7919) % kEntries,
                                         i % 3 == 0 ? "MP4" : "srt");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

void make_records() {
  for (int i = 0; i < kRecords; ++i) {
    nlohmann::ordered_json record = {
        {"id", fmt::format("rec-{}", i)},
        {"title", "Summary of the lecture on distributed systems, part " + std::to_string(i)},
        {"url", fmt::format("https://example.invalid/watch?v={:011}", i)},
        {"createdAt", 1734000000000LL + i},
        {"tags", {"lecture", "systems", "notes"}},
        {"summary", std::string(120, 's')}};
    if (!st::local_history_put(g_history, fmt::format("rec-{}", i), records::JsonValue(record)))
      std::abort();
  }
}

void BM_LsF(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bench_support::run_or_end(ls_argv());
    keep_best(g_best_ls, seconds_since(t0));
  }
}

void BM_ListDirectory(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto result = fo::list_directory(g_listed.string());
    keep_best(g_best_list, seconds_since(t0));
    rows = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_CatRecords(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bench_support::run_or_end({"find", g_history.string(), "-name", "*.json", "-exec", "cat", "{}", "+"});
    keep_best(g_best_cat, seconds_since(t0));
  }
}

void BM_LocalHistoryList(benchmark::State& state) {
  std::size_t records = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto listing = st::local_history_list(g_history);
    keep_best(g_best_history, seconds_since(t0));
    records = listing.get().size();
    benchmark::DoNotOptimize(listing);
  }
  state.counters["records"] = static_cast<double>(records);
  g_history_peak_kib = peak_growth_kib([] {
    auto listing = st::local_history_list(g_history);
    benchmark::DoNotOptimize(listing);
  });
  state.counters["peak_kib"] = static_cast<double>(g_history_peak_kib);
}

void BM_FindPrintf(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bench_support::run_or_end(find_argv());
    keep_best(g_best_find, seconds_since(t0));
  }
}

BENCHMARK(BM_LsF)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ListDirectory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CatRecords)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LocalHistoryList)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const test_support::TempDir root("velm-localfiles-bench");
  g_root = root.path();
  g_listed = g_root / "listed";
  g_history = g_root / "local-history";
  make_entries();
  make_records();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nbest of each: list_directory of %d entries %.1f ms, ls -f %.1f ms, find -printf %.1f ms\n",
              kEntries, g_best_list * 1e3, g_best_ls * 1e3, g_best_find * 1e3);
  std::printf("local_history_list of %d records: %.1f ms, peak +%ld KiB; peer find+cat %.1f ms, time ratio %.2f (lower is better)\n",
              kRecords, g_best_history * 1e3, g_history_peak_kib, g_best_cat * 1e3,
              g_best_history / g_best_cat);
  benchmark::Shutdown();

  // Each call's answer, once: every entry listed, every record read.
  {
    const auto listing = fo::list_directory(g_listed.string());
    bench_support::check_result(listing && listing->size() == static_cast<std::size_t>(kEntries),
                                "list_directory did not list the " + std::to_string(kEntries) + " entries");
    const auto history = st::local_history_list(g_history);
    bench_support::check_result(history.get().is_object() && history.get().size() == static_cast<std::size_t>(kRecords) &&
                                    history.get().contains("rec-0"),
                                "local_history_list did not read the " + std::to_string(kRecords) + " records");
  }
  // Each peer's answer, once: every entry stated, by one find and by the four.
  {
    std::size_t by_quarters = 0;
    for (const auto& argv : quarter_finds()) by_quarters += bench_support::printed_lines(argv);
    bench_support::check_result(bench_support::printed_lines(find_argv()) == kEntries, "find did not state the " +
                                                                      std::to_string(kEntries) + " entries");
    bench_support::check_result(
        by_quarters == kEntries,
        "the four finds did not state the " + std::to_string(kEntries) + " entries between them");
  }
  // The ratios, each side run in turns with its peer.
  auto list = [] { benchmark::DoNotOptimize(fo::list_directory(g_listed.string())); };
  const auto vs_ls = bench_support::interleave(4, list, [] { bench_support::run_or_end(ls_argv()); });
  const auto vs_find = bench_support::interleave(4, list, [] { bench_support::run_or_end(find_argv()); });
  const auto vs_four = bench_support::interleave(4, list, [] { bench_support::run_together_or_end(quarter_finds()); });
  bench_support::print_ratio("list_directory", "ls -f", vs_ls.ratio());
  const std::string find_name = "find -printf '%s %T@'";
  bench_support::print_ratio("list_directory of 100,000 entries", find_name, vs_find.ratio());
  bench_support::print_ratio("list_directory of 100,000 entries", "4 x " + find_name + " at once", vs_four.ratio());
  const bool four_stronger = vs_four.ratio() > vs_find.ratio();
  bench_support::print_closing_ratio("list_directory of 100,000 entries",
                                     (four_stronger ? "4 x " + find_name + " at once" : find_name) + " (the stronger peer)",
                                     std::max(vs_find.ratio(), vs_four.ratio()), bench_support::time_at_most(1.2));
  return 0;
}
