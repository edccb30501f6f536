// SRT parsing throughput: a 50,000-cue file (two-line cues with a tag, CRLF
// line ends) through `parse_srt`, against the peer: FFmpeg's SRT demuxer and
// decoder reading the same file ("ffmpeg -i file.srt -c:s ass -f null -", the
// process start included, as a person would run it). The two sides alternate,
// round by round. Goal: parse_srt >= 100 MB/s. The last line is the ratio of
// our throughput to FFmpeg's.
//
// Usage: srt_parse_bench [rounds]   (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_core/yt_dlp/subtitles.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string make_srt(int cues) {
  std::string out;
  for (int i = 0; i < cues; ++i) {
    const int s = i * 2;
    out += fmt::format("{}\r\n{:02}:{:02}:{:02},000 --> {:02}:{:02}:{:02},900\r\n<i>Line {} of the cue</i>\r\n"
                       "and a second line with some more words\r\n\r\n",
                       i + 1, s / 3600, (s / 60) % 60, s % 60, s / 3600, (s / 60) % 60, s % 60, i);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string text = make_srt(50000);
  std::string tmpl = (fs::temp_directory_path() / "velmora-srt-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path file = dir / "cues.srt";
  std::ofstream(file, std::ios::binary) << text;

  std::vector<double> ours, peer;
  std::size_t entries = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    entries = app_core::yt_dlp::parse_srt(text).size();
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    auto run = platform::run_captured({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0",
                                       "-c:s", "ass", "-f", "null", "-"},
                                      platform::SpawnOptions{}, std::chrono::seconds(120));
    if (!run || !run->status.success()) {
      std::printf("ffmpeg failed\n");
      return 1;
    }
    peer.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  fs::remove_all(dir);
  const double mb = static_cast<double>(text.size()) / 1e6;
  const double our_rate = mb / median(ours), peer_rate = mb / median(peer);
  std::printf("file: %.2f MB, %zu entries, %d rounds\n", mb, entries, rounds);
  std::printf("parse_srt: %.0f MB/s (goal >= 100 MB/s); ffmpeg: %.0f MB/s\n", our_rate, peer_rate);
  std::printf("ratio parse_srt/ffmpeg throughput: %.2f\n", our_rate / peer_rate);
  return entries == 50000 ? 0 : 1;
}
