// A batch of small downloads through `ytdlp_batch_download` (concurrency 4)
// against the peer: the same links fetched by Debian's yt-dlp one after
// another, each run started with posix_spawn and reaped with waitpid. The
// files are served from 127.0.0.1. The two sides alternate, round by round.
// Goal: batch / sequential wall time <= 0.3.
//
// Usage: ytdlp_batch_bench [links] [rounds]   (default 20 links, 3 rounds)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app_core/yt_dlp/download.h"
#include "platform/process.h"
#include "support/peer_process.h"
#include "support/static_http_server.h"


namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


}  // namespace

int main(int argc, char** argv) {
  const int links = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!fs::exists("/usr/bin/yt-dlp")) {
    std::printf("yt-dlp not installed\n");
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "velmora-batch-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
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

  std::vector<double> batch, sequential;
  for (int r = 0; r < rounds; ++r) {
    const fs::path out_b = dir / ("batch" + std::to_string(r));
    auto start = Clock::now();
    auto paths = app_core::yt_dlp::ytdlp_batch_download(ctx, urls, out_b.string(), std::nullopt, 4);
    batch.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!paths || static_cast<int>(paths->size()) != links) {
      std::printf("batch failed\n");
      return 1;
    }
    const fs::path out_s = dir / ("seq" + std::to_string(r));
    fs::create_directories(out_s);
    start = Clock::now();
    for (int i = 0; i < links; ++i) {
      if (!bench_support::run_quiet({"/usr/bin/yt-dlp", "-o", (out_s / ("video-" + std::to_string(i) + ".mp4")).string(),
                           "-f", "bestvideo+bestaudio/best", "--merge-output-format", "mp4", "--no-playlist", "--",
                           urls[i]})) {
        std::printf("sequential run failed\n");
        return 1;
      }
    }
    sequential.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  server.stop();
  fs::remove_all(dir);
  std::sort(batch.begin(), batch.end());
  std::sort(sequential.begin(), sequential.end());
  const double b = batch[batch.size() / 2], s = sequential[sequential.size() / 2];
  std::printf("links: %d, rounds: %d\n", links, rounds);
  std::printf("batch (concurrency 4) median: %.2f s, sequential yt-dlp median: %.2f s\n", b, s);
  std::printf("ratio batch/sequential: %.3f (goal <= 0.3)\n", b / s);
  return 0;
}
