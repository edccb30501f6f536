// A 10-clip timeline export through `export_timeline` (the real dispatch on
// the headless shell) against the peer: the same FFmpeg command written by
// hand and started directly. Rounds alternate between the two sides; the
// last line is the ratio of the medians (goal <= 1.05).
//
//   timeline_export_bench [rounds]      default 3
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/generated_media.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// The filter graph in hand_written and the clip generator in main spell these out as literals
// (n=10, inputs=10, duration=3, i * 3000, 30 in all), so a change here must be made there too.
constexpr int kClips = 10;
constexpr double kClipSeconds = 3.0;

// Sorts its own copy, so the caller's round order survives. An even count gives the upper middle
// value: of four rounds, the third smallest. The vector must not be empty; main runs at least one
// round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The peer: what a person would type for the same timeline, clips end to
// end with their sound, 1280x720 at 30 fps, libx264 and AAC.
std::vector<std::string> hand_written(const std::vector<std::string>& clips, const std::string& out) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  // The order of the inputs gives each clip the index that the graph uses as [i:v] and [i:a].
  for (const auto& c : clips) args.insert(args.end(), {"-i", c});
  std::string graph, vlabels, alabels;
  char buf[512];
  for (int i = 0; i < kClips; ++i) {
    // concat needs every segment in the same size and pixel shape, so each clip is brought to one
    // form first; setpts makes its timestamps start at zero.
    std::snprintf(buf, sizeof buf,
                  "[%d:v]trim=start=0:duration=3,setpts=PTS-STARTPTS,scale=1280:720:force_original_aspect_ratio="
                  "decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:black,fps=30,setsar=1,format=yuv420p[v%d];",
                  i, i);
    graph += buf;
    vlabels += "[v" + std::to_string(i) + "]";
  }
  // Only the pictures are joined here (a=0); the sound is placed by delay and mixed below.
  graph += vlabels + "concat=n=10:v=1:a=0[vout];";
  for (int i = 0; i < kClips; ++i) {
    // The delay in milliseconds puts each sound where concat puts its picture: clip 2 starts at
    // 6000 ms, after two clips of 3 s.
    std::snprintf(buf, sizeof buf,
                  "[%d:a]atrim=start=0:duration=3,asetpts=PTS-STARTPTS,aresample=44100,adelay=%d:all=1[a%d];", i,
                  i * 3000, i);
    graph += buf;
    alabels += "[a" + std::to_string(i) + "]";
  }
  // normalize=0 keeps each clip at its own level, where amix would otherwise scale the inputs
  // down.
  graph += alabels + "amix=inputs=10:duration=longest:dropout_transition=0:normalize=0,atrim=duration=30[aout]";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[vout]", "-map", "[aout]", "-c:v", "libx264",
                           "-preset", "veryfast", "-crf", "30", "-c:a", "aac", "-b:a", "192k", "-movflags",
                           "faststart", out});
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, so such an argument runs one round.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test_support::TempDir dir("velmora-timeline-bench");
  std::vector<std::string> clips;
  Json items = Json::array();
  for (int i = 0; i < kClips; ++i) {
    std::string path = (dir.path() / ("clip" + std::to_string(i) + ".mp4")).string();
    // Each clip gets a tone of its own, from 300 Hz for the first to 660 Hz for the last.
    if (!test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=" + std::to_string(300 + 40 * i) + ":duration=3", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", path})) {
      std::fprintf(stderr, "cannot make the clips (is ffmpeg installed?)\n");
      return 1;
    }
    clips.push_back(path);
    // The same placing as the peer's graph: clip 3 starts at 9 s and plays from its own beginning.
    items.push_back({{"type", "video"}, {"src", path}, {"fromSeconds", i * kClipSeconds},
                     {"durationSeconds", kClipSeconds}, {"startFromSeconds", 0}});
  }

  // Set up once before the rounds, so its cost is in neither side's time.
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir.path() / "home"));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  (void)headless.app().create_window("main", {});

  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    std::string name = "ours" + std::to_string(r) + ".mp4";
    auto t0 = Clock::now();
    auto reply = headless.app()
                     .invoke(shell::InvokeMessage::from_wire(
                         "export_timeline", Json{{"fps", 30}, {"compositionWidth", 1280}, {"compositionHeight", 720},
                                                 {"items", items}, {"outputFileName", name},
                                                 {"outputDir", dir.path().string()}}))
                     .wait_for(std::chrono::minutes(10));
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // An empty outer value means no reply within the ten minutes; an empty inner one carries the
    // error text.
    if (!reply || !*reply) {
      std::fprintf(stderr, "export_timeline failed: %s\n", reply ? reply->error().c_str() : "no reply");
      return 1;
    }
    std::string out = (dir.path() / ("peer" + std::to_string(r) + ".mp4")).string();
    t0 = Clock::now();
    if (test_support::run_program(hand_written(clips, out)).exit_code != 0) {
      std::fprintf(stderr, "the hand-written command failed\n");
      return 1;
    }
    peer.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // The lengths are probed after both times are taken; -1 stands for one that could not be read.
    std::printf("round %d: export_timeline %.2f s, ffmpeg %.2f s (durations %.2f / %.2f s)\n", r + 1, ours.back(),
                peer.back(), test_support::media_duration((dir.path() / name).string()).value_or(-1),
                test_support::media_duration(out).value_or(-1));
  }
  // Each side's median is taken separately, so the two may come from different rounds; below 1 the
  // export was quicker.
  std::printf("timeline export / hand-written ffmpeg (median wall time): %.3f\n", median(ours) / median(peer));
  return 0;
}
