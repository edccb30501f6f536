// A batch of small downloads through `ytdlp_batch_download` (concurrency 4)
// against the peer: the same links fetched by Debian's yt-dlp, one run per
// link and four runs at a time (as `xargs -P 4` would run them), each run
// started with posix_spawn and reaped with waitpid. The files are served
// from 127.0.0.1.
//
// Same work on both sides: the same links, the same media, the same yt-dlp,
// the same download options (format, merge format, retries, time-outs, the
// FFmpeg folder; ours adds only the "--print-to-file" that reports where
// each file went), every run into a fresh folder. Both sides are warmed with
// one download first (yt-dlp's Python modules in the page cache). The sides
// alternate within each round (bench/support/ratio.h); the ratio is the
// batch's wall time over the peer's. Goal: <= 1.05. Each side's last batch
// is checked once, after the timing: every link's file is there, holding the
// served media byte for byte (and ours answers those files' paths).
//
// Usage: ytdlp_batch_bench [links] [rounds]   (default 20 links, 9 rounds)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app_core/yt_dlp/download.h"
#include "platform/process.h"
#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/static_http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// As many downloads at a time as the batch runs.
constexpr int kConcurrency = 4;

}  // namespace

int main(int argc, char** argv) {
  const int links = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : bench_support::kMinRounds;
  if (!fs::exists("/usr/bin/yt-dlp")) {
    std::printf("yt-dlp not installed\n");
    return 1;
  }
  // Removed also when a failed side ends the benchmark early.
  const test_support::TempDir folder("velmora-batch-bench");
  const fs::path& dir = folder.path();
  const fs::path media = dir / "v.mp4";
  auto made = platform::run_captured({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=size=64x48:rate=5:duration=1", "-c:v", "libx264", media.string()},
                                     platform::SpawnOptions{}, std::chrono::seconds(60));
  if (!made || !made->status.success()) {
    std::printf("ffmpeg could not make the media\n");
    return 1;
  }
  test_support::StaticHttpServer server;
  std::vector<std::string> urls;
  for (int i = 0; i < links; ++i) {
    const std::string path = "/v" + std::to_string(i) + ".mp4";
    server.serve_file(path, media, "video/mp4");
    urls.push_back(server.url(path));
  }
  server.start();

  app_core::yt_dlp::YtdlpContext ctx;
  ctx.app_data_dir = dir / "data";
  fs::create_directories(ctx.app_data_dir / "libs");
  fs::create_symlink("/usr/bin/yt-dlp", ctx.app_data_dir / "libs" / "yt-dlp");
  {
    std::FILE* f = std::fopen((ctx.app_data_dir / "libs" / "deno").c_str(), "w");
    std::fputs("#!/bin/sh\necho deno\n", f);
    std::fclose(f);
    fs::permissions(ctx.app_data_dir / "libs" / "deno", fs::perms::owner_all);
  }
  const auto ffmpeg = app_core::yt_dlp::find_ffmpeg_location(ctx);

  int run = 0;
  auto fresh_folder = [&](const char* side) {
    const fs::path out = dir / (side + std::to_string(run++));
    fs::create_directories(out);
    return out;
  };
  // The batch's options for one link, as the peer runs them.
  auto peer_argv = [&](const fs::path& out, int i) {
    std::vector<std::string> argv = {"/usr/bin/yt-dlp", "-o", (out / ("video-" + std::to_string(i) + ".mp4")).string()};
    if (ffmpeg) argv.insert(argv.end(), {"--ffmpeg-location", ffmpeg->string()});
    argv.insert(argv.end(), {"--no-warnings", "--retries", "5", "--extractor-retries", "5", "--fragment-retries", "5",
                             "--retry-sleep", "3", "--socket-timeout", "30", "--no-playlist", "-f",
                             "bestvideo+bestaudio/best", "--merge-output-format", "mp4", "--", urls[i]});
    return argv;
  };
  // Each side's last folder, and the paths our last batch answered.
  fs::path batch_out, peer_out;
  std::vector<std::string> batch_paths;
  auto batch_of = [&](int count) {
    std::vector<std::string> some(urls.begin(), urls.begin() + count);
    batch_out = fresh_folder("batch");
    auto paths = app_core::yt_dlp::ytdlp_batch_download(ctx, some, batch_out.string(), std::nullopt, kConcurrency);
    if (!paths) return false;
    batch_paths = std::move(*paths);
    return static_cast<int>(batch_paths.size()) == count;
  };
  // Four workers take the next link until none is left.
  auto parallel_of = [&](int count) {
    const fs::path out = peer_out = fresh_folder("peer");
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int w = 0; w < kConcurrency; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next++) < count;)
          if (!bench_support::run_quiet(peer_argv(out, i))) ok = false;
      });
    for (auto& t : workers) t.join();
    return ok.load();
  };
  if (!batch_of(1) || !parallel_of(1)) {
    std::printf("warm-up download failed\n");
    return 1;
  }

  std::printf("links: %d, four at a time on both sides\n", links);
  auto r = bench_support::interleave_checked(
      rounds, [&] { return batch_of(links); }, [&] { return parallel_of(links); });
  server.stop();
  const std::string served = test_support::read_file(media);
  auto holds_media = [&](const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && test_support::read_file(file) == served;
  };
  bench_support::check_result(static_cast<int>(batch_paths.size()) == links,
                              "the batch answered " + std::to_string(batch_paths.size()) + " paths for " +
                                  std::to_string(links) + " links");
  for (const auto& path : batch_paths)
    bench_support::check_result(fs::path(path).parent_path() == batch_out && holds_media(path),
                                "the batch's file " + path + " is not the served media in its folder");
  std::size_t peer_files = 0;
  for (int i = 0; i < links; ++i) {
    const fs::path file = peer_out / ("video-" + std::to_string(i) + ".mp4");
    bench_support::check_result(holds_media(file), "yt-dlp's " + file.string() + " is not the served media");
    ++peer_files;
  }
  std::printf("checked: %zu files of the batch and %zu of yt-dlp, each the served media\n", batch_paths.size(),
              peer_files);
  std::printf("batch (concurrency 4): median %.2f s over %d rounds\n", r.subject_median(), r.rounds);
  std::printf("yt-dlp runs, four at a time: median %.2f s over %d rounds (goal: ratio <= 1.05)\n", r.peer_median(),
              r.rounds);
  bench_support::print_closing_ratio("batch download", "yt-dlp four at a time", r.ratio(),
                                     bench_support::time_at_most(1.05));
  return 0;
}
