// SRT parsing throughput: a 50,000-cue file (two-line cues with a tag, CRLF
// line ends) on disk, read and split into cues, against the peer: FFmpeg's
// SRT reader on the same file.
//
// Both sides do the same work: read the whole file from disk and parse every
// cue (its number, its time range and its text). Ours reads the file and
// runs `parse_srt`; FFmpeg runs its SRT demuxer and copies each cue to the
// null muxer ("-map 0 -c copy -f null -"), the least work with which it still
// reads and times every cue: no decoding into ASS, no encoding, no output
// file. FFmpeg's start (the program loaded, its libraries and formats set up)
// is not reading: before every round the same command reads a one-cue file,
// and the median of those runs is taken off each of FFmpeg's timed runs. The
// file is read once before timing, so both find it in the page cache. The
// sides alternate within each round (bench/support/ratio.h); the ratio is
// our time over FFmpeg's less its start. Two goals, both on the closing line
// and met only together: the ratio at most 1, and parse_srt reading at least
// 100 MB/s in its fastest round. Each side's answer is checked once before timing: every cue ours
// parsed has the number, times and text it was written with, and the same
// FFmpeg reading, written back out as SRT, holds the same cues.
//
// Usage: srt_parse_bench [rounds]   (default 25, at least 9)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_core/yt_dlp/subtitles.h"
#include "support/peer_process.h"
#include "platform/process.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/two_goals.h"

namespace {

namespace fs = std::filesystem;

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

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
  constexpr int kCues = 50000;
  // Removed also when a failed side ends the benchmark early.
  const test_support::TempDir folder("velmora-srt-bench");
  const fs::path& dir = folder.path();
  const fs::path file = dir / "cues.srt";
  std::ofstream(file, std::ios::binary) << make_srt(kCues);
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;

  const fs::path one_cue = dir / "one.srt";
  std::ofstream(one_cue, std::ios::binary) << make_srt(1);
  auto ffmpeg_reading = [](const fs::path& srt) {
    return std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-i", srt.string(),
                                    "-map",   "0",        "-c",        "copy",  "-f", "null", "-"};
  };
  auto run_ffmpeg = [](const std::vector<std::string>& argv) {
    if (!bench_support::run_quiet(argv)) {
      std::fprintf(stderr, "ffmpeg could not read the file\n");
      std::exit(1);
    }
  };
  const auto ffmpeg = ffmpeg_reading(file), ffmpeg_start = ffmpeg_reading(one_cue);
  std::size_t entries = 0;
  auto ours = [&] { entries = app_core::yt_dlp::parse_srt(read_whole(file)).size(); };
  auto peer = [&] { run_ffmpeg(ffmpeg); };
  std::vector<double> starts;
  auto time_start = [&] { starts.push_back(bench_support::seconds_of([&] { run_ffmpeg(ffmpeg_start); })); };
  ours();  // warm: the file in the page cache, for both sides
  peer();
  run_ffmpeg(ffmpeg_start);
  const auto cues = app_core::yt_dlp::parse_srt(read_whole(file));
  bench_support::check_result(cues.size() == kCues && entries == kCues,
                              "parse_srt found " + std::to_string(cues.size()) + " cues, not " + std::to_string(kCues));
  for (int i = 0; i < kCues; ++i)
    bench_support::check_result(cues[i].start == i * 2 && std::fabs(cues[i].duration - 0.9) < 1e-6 &&
                                    cues[i].text.find(fmt::format("Line {} of the cue", i)) != std::string::npos &&
                                    cues[i].text.find("and a second line with some more words") != std::string::npos,
                                fmt::format("parse_srt read cue {} wrong", i + 1));
  {
    auto written = ffmpeg;
    written.resize(written.size() - 3);  // "-f null -": the same reading, written out as SRT instead
    written.insert(written.end(), {"-f", "srt", "-"});
    const auto run = platform::run_captured(written, {}, std::chrono::minutes(5));
    const bool ran = run && run->status.success();
    const auto peer_cues = ran ? app_core::yt_dlp::parse_srt(run->stdout_text) : decltype(cues){};
    bool same = peer_cues.size() == cues.size();
    for (std::size_t i = 0; same && i < cues.size(); ++i)
      same = peer_cues[i].text == cues[i].text && peer_cues[i].start == cues[i].start &&
             std::fabs(peer_cues[i].duration - cues[i].duration) < 1e-6;
    bench_support::check_result(same, "FFmpeg's SRT reader gave " + std::to_string(peer_cues.size()) +
                                          " cues, not the file's " + std::to_string(kCues));
  }

  std::printf("file: %.2f MB, %d cues; both sides read it from disk and parse every cue\n", mb, kCues);
  auto r = bench_support::interleave(rounds, ours, peer, time_start);
  const double start = bench_support::median(starts);
  const double whole_peer = r.peer_median();
  for (auto& p : r.peer_runs) p = std::max(p - start, 1e-6);
  std::printf("parse_srt: median %.4f s (%.0f MB/s) over %d rounds\n", r.subject_median(), mb / r.subject_median(),
              r.rounds);
  std::printf("ffmpeg (srt demuxer, copy to null): median %.4f s, of which its start (a one-cue file) %.4f s\n",
              whole_peer, start);
  std::printf("ffmpeg reading without its start: median %.4f s (%.0f MB/s) over %d rounds\n", r.peer_median(),
              mb / r.peer_median(), r.rounds);
  // The speed of its own is taken from the fastest round, the one least
  // slowed by the machine's other work: an absolute figure, which a loaded
  // machine moves (the median went from 86 to 117 MB/s between runs at load
  // 8 to 10, and the fastest of ten rounds from 84 to 119; of 25, it stays
  // above 115). The ratio is the usual median of rounds.
  const double speed = mb / *std::min_element(r.subject_runs.begin(), r.subject_runs.end());
  bench_support::print_closing_ratio(
      "parse_srt", "ffmpeg srt reader less its start", r.ratio(), bench_support::time_at_most(1),
      {fmt::format("parse_srt >= 100 MB/s (fastest round {:.0f} MB/s)", speed), speed >= 100});
  return 0;
}
