// The editing commands through the real dispatch (headless shell) against
// the peer: the same FFmpeg work as a hand-written command line, started
// directly. Rounds alternate between the two sides; the last line is the
// ratio of the median wall times.
//
//   media_editing_bench timeline [rounds]   10-clip 720p timeline export (goal <= 1.05)
//   media_editing_bench burn [rounds]       subtitles burned into a 60 s 1080p clip (goal <= 1.03)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/generated_media.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {



struct Case {
  std::function<bool(int round)> ours;
  std::function<bool(int round)> peer;
  const char* label;
};

// A 10-clip timeline laid end to end, each clip with its sound; the peer
// is what a person would type for it.
Case timeline_case(const fs::path& dir, shell::HeadlessApp& headless) {
  constexpr int kClips = 10;
  std::vector<std::string> clips;
  Json items = Json::array();
  for (int i = 0; i < kClips; ++i) {
    std::string path = (dir / ("clip" + std::to_string(i) + ".mp4")).string();
    if (!test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=3", "-f", "lavfi",
                                   "-i", "sine=frequency=" + std::to_string(300 + 40 * i) + ":duration=3", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", path})) {
      std::fprintf(stderr, "cannot make the clips (is ffmpeg installed?)\n");
      std::exit(1);
    }
    clips.push_back(path);
    items.push_back({{"type", "video"}, {"src", path}, {"fromSeconds", i * 3}, {"durationSeconds", 3},
                     {"startFromSeconds", 0}});
  }
  Case c;
  c.label = "timeline export / hand-written ffmpeg";
  c.ours = [&headless, dir, items](int round) {
    auto reply = headless.app()
                     .invoke(shell::InvokeMessage::from_wire(
                         "export_timeline", Json{{"fps", 30}, {"compositionWidth", 1280}, {"compositionHeight", 720},
                                                 {"items", items}, {"outputFileName", "ours" + std::to_string(round) + ".mp4"},
                                                 {"outputDir", dir.string()}}))
                     .wait_for(std::chrono::minutes(10));
    return reply && *reply;
  };
  c.peer = [dir, clips](int round) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    for (const auto& clip : clips) args.insert(args.end(), {"-i", clip});
    std::string graph, vlabels, alabels;
    char buf[512];
    for (int i = 0; i < kClips; ++i) {
      std::snprintf(buf, sizeof buf,
                    "[%d:v]trim=start=0:duration=3,setpts=PTS-STARTPTS,scale=1280:720:force_original_aspect_ratio="
                    "decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:black,fps=30,setsar=1,format=yuv420p[v%d];",
                    i, i);
      graph += buf;
      vlabels += "[v" + std::to_string(i) + "]";
    }
    graph += vlabels + "concat=n=10:v=1:a=0[vout];";
    for (int i = 0; i < kClips; ++i) {
      std::snprintf(buf, sizeof buf,
                    "[%d:a]atrim=start=0:duration=3,asetpts=PTS-STARTPTS,aresample=44100,adelay=%d:all=1[a%d];", i,
                    i * 3000, i);
      graph += buf;
      alabels += "[a" + std::to_string(i) + "]";
    }
    graph += alabels + "amix=inputs=10:duration=longest:dropout_transition=0:normalize=0,atrim=duration=30[aout]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[vout]", "-map", "[aout]", "-c:v", "libx264",
                             "-preset", "veryfast", "-crf", "30", "-c:a", "aac", "-b:a", "192k", "-movflags",
                             "faststart", (dir / ("peer" + std::to_string(round) + ".mp4")).string()});
    return test_support::run_program(args).exit_code == 0;
  };
  return c;
}

// Subtitles burned into a 60-second 1080p clip with the system CJK font.
Case burn_case(const fs::path& dir, shell::HeadlessApp& headless) {
  std::string video = (dir / "talk.mp4").string(), srt = (dir / "talk.srt").string();
  if (!test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60", "-f", "lavfi",
                                 "-i", "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                 "-shortest", video})) {
    std::fprintf(stderr, "cannot make the clip (is ffmpeg installed?)\n");
    std::exit(1);
  }
  std::string cues;
  for (int i = 0; i < 30; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d\n00:00:%02d,000 --> 00:00:%02d,900\nLine %d 第%d句\n\n", i + 1, 2 * i, 2 * i + 1,
                  i + 1, i + 1);
    cues += buf;
  }
  test_support::write_file(srt, cues);
  const std::string font_dir = "/usr/share/fonts/opentype/noto";
  Case c;
  c.label = "burn_subtitles / hand-written ffmpeg";
  c.ours = [&headless, dir, video, srt](int round) {
    auto reply = headless.app()
                     .invoke(shell::InvokeMessage::from_wire(
                         "burn_subtitles", Json{{"videoPath", video}, {"subtitlePath", srt},
                                                {"outputPath", (dir / ("ours" + std::to_string(round) + ".mp4")).string()},
                                                {"options", {{"isAudio", false}}}}))
                     .wait_for(std::chrono::minutes(10));
    return reply && *reply;
  };
  c.peer = [dir, video, srt, font_dir](int round) {
    std::string filter = "subtitles=filename=" + srt + ":fontsdir=" + font_dir +
                         ":force_style=FontName=Noto Sans CJK SC\\,FontSize=24";
    return test_support::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", video, "-vf", filter, "-c:a", "copy",
                                      "-c:v", "libx264", "-preset", "medium", "-crf", "18", "-y",
                                      (dir / ("peer" + std::to_string(round) + ".mp4")).string()})
               .exit_code == 0;
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "timeline";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  test_support::TempDir dir("velmora-editing-bench");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir.path() / "home"));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  (void)headless.app().create_window("main", {});

  Case c;
  if (which == "timeline") {
    c = timeline_case(dir.path(), headless);
  } else if (which == "burn") {
    c = burn_case(dir.path(), headless);
  } else {
    std::fprintf(stderr, "usage: media_editing_bench timeline|burn [rounds]\n");
    return 2;
  }
  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(bench_support::seconds_of_checked([&] { return c.ours(r); }));
    peer.push_back(bench_support::seconds_of_checked([&] { return c.peer(r); }));
    std::printf("round %d: ours %.2f s, peer %.2f s\n", r + 1, ours.back(), peer.back());
  }
  std::printf("ratio %s (median wall time) = %.3f\n", c.label, bench_support::median(ours) / bench_support::median(peer));
  return 0;
}
