// The editing commands through the real dispatch (headless shell) against
// the peer: the FFmpeg command line a user would type for the same result,
// one command wherever one does it, with the same encoder settings, started
// directly. Rounds interleave the two sides (bench/support/ratio.h), the
// side that goes first alternating; each side's last file is checked once
// (its length, picture size and sound, and frames against the source's);
// the last line is the median of the per-round ratios.
//
//   media_editing_bench timeline [rounds]   10-clip 720p timeline export (goal <= 1.05)
//   media_editing_bench burn [rounds]       subtitles burned into a 20 s 1080p clip (goal <= 1.03)
//   media_editing_bench segments [rounds]   five exact ranges of a 60 s 720p video with
//                                           keyframes 10 s apart, against each range cut
//                                           and the pieces joined (goal <= 1.05)
//   media_editing_bench single [rounds]     one exact range of the same video, against one
//                                           ffmpeg -ss -t command (goal <= 1.05)
#include <algorithm>
#include <array>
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
#include "support/media_check.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// Half a frame at 30 fps: a frame is compared in the middle of its time,
// never on the edge between two.
constexpr double kHalfFrame = 1.0 / 60;

struct Case {
  std::function<bool(int round)> ours;
  std::function<bool(int round)> peer;
  // Ends the benchmark unless `file`, written by `side`, is the result asked.
  std::function<void(const std::string& file, const std::string& side)> check;
  const char* label = "";
  const char* peer_label = "hand-written ffmpeg";
  double goal = 1.05;  // at most this time ratio
};

// A 10-clip timeline laid end to end, each clip with its sound; the peer
// is what a person would type for it: the clips joined by the concat
// filter in one command (they share size and rate, as the timeline's
// output does, so nothing else is needed).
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
  c.label = "export_timeline";
  c.ours = [&headless, dir, items](int round) {
    auto reply = headless.app()
                     .invoke(shell::InvokeMessage::from_wire(
                         "export_timeline", Json{{"fps", 30}, {"compositionWidth", 1280}, {"compositionHeight", 720},
                                                 {"items", items}, {"outputFileName", "ours" + std::to_string(round) + ".mp4"},
                                                 {"outputDir", dir.string()}}))
                     .wait_for(std::chrono::minutes(10));
    return reply && *reply;
  };
  c.peer_label = "ffmpeg concat filter, one command";
  // The whole 30 s with sound, and the first clips' pictures in their
  // places (each clip's sound runs a little past its picture: a join may
  // move the next clip by a frame).
  c.check = [clips](const std::string& file, const std::string& side) {
    bench_support::check_media_shape(file, side, {1280, 720, true, 30.0, 0.5});
    bench_support::check_same_frame(file, 1.5 + kHalfFrame, clips[0], 1.5 + kHalfFrame, side);
    bench_support::check_same_frame(file, 4.5 + kHalfFrame, clips[1], 1.5 + kHalfFrame, side, 2);
  };
  c.peer = [dir, clips](int round) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    for (const auto& clip : clips) args.insert(args.end(), {"-i", clip});
    std::string graph;
    for (int i = 0; i < kClips; ++i) graph += "[" + std::to_string(i) + ":v][" + std::to_string(i) + ":a]";
    graph += "concat=n=" + std::to_string(kClips) + ":v=1:a=1[vout][aout]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[vout]", "-map", "[aout]", "-c:v", "libx264",
                             "-preset", "veryfast", "-crf", "30", "-c:a", "aac", "-b:a", "192k", "-movflags",
                             "faststart", (dir / ("peer" + std::to_string(round) + ".mp4")).string()});
    return test_support::run_program(args).exit_code == 0;
  };
  return c;
}

// Subtitles burned into a 1080p clip (20 s: at a load of 30 the nine rounds
// of both sides' slow, high-quality encodes of a minute took over ten
// minutes) with the system CJK font.
Case burn_case(const fs::path& dir, shell::HeadlessApp& headless) {
  constexpr int kSeconds = 20;
  std::string video = (dir / "talk.mp4").string(), srt = (dir / "talk.srt").string();
  const std::string length = std::to_string(kSeconds);
  if (!test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + length, "-f",
                                 "lavfi", "-i", "sine=duration=" + length, "-c:v", "libx264", "-preset", "ultrafast",
                                 "-c:a", "aac", "-shortest", video})) {
    std::fprintf(stderr, "cannot make the clip (is ffmpeg installed?)\n");
    std::exit(1);
  }
  // A cue for the first 1.9 s of every two seconds.
  std::string cues;
  for (int i = 0; i < kSeconds / 2; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d\n00:00:%02d,000 --> 00:00:%02d,900\nLine %d 第%d句\n\n", i + 1, 2 * i, 2 * i + 1,
                  i + 1, i + 1);
    cues += buf;
  }
  test_support::write_file(srt, cues);
  const std::string font_dir = "/usr/share/fonts/opentype/noto";
  Case c;
  c.label = "burn_subtitles";
  c.goal = 1.03;
  // The whole clip with its sound; text over the picture's lowest quarter
  // while a cue shows, and the picture as it was in the tenth of a second
  // between two cues.
  c.check = [video](const std::string& file, const std::string& side) {
    bench_support::check_media_shape(file, side, {1920, 1080, true, kSeconds, 0.5});
    for (double cue_at : {0.5, 10.5}) {
      const auto db = bench_support::frame_psnr_db(file, cue_at, video, cue_at, bench_support::FrameArea::LowestQuarter);
      bench_support::check_result(db && *db < bench_support::kSamePictureDb,
                                  side + "'s " + file + " shows no subtitle at " + std::to_string(cue_at) + " s");
    }
    bench_support::check_same_frame(file, 1.95, video, 1.95, side);
  };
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

using Ranges = std::vector<std::array<double, 2>>;

// Ranges of a 60-second 720p video whose keyframes lie 10 s apart, none of
// them starting on one. The peer types, with the same encoder settings, one
// command for one range (input seek, `-t`, re-encode); for several, each
// range cut that way and the pieces joined by the concat demuxer with
// stream copy.
Case segments_case(const fs::path& dir, shell::HeadlessApp& headless, const Ranges& ranges) {
  std::string video = (dir / "long.mp4").string();
  if (!test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=60", "-f", "lavfi",
                                 "-i", "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "300",
                                 "-keyint_min", "300", "-sc_threshold", "0", "-c:a", "aac", "-shortest", video})) {
    std::fprintf(stderr, "cannot make the clip (is ffmpeg installed?)\n");
    std::exit(1);
  }
  Json segments = Json::array();
  for (const auto& r : ranges) segments.push_back({r[0], r[1]});
  Case c;
  c.label = "export_video_segments";
  c.peer_label = ranges.size() == 1 ? "one ffmpeg -ss -t command" : "hand-written ffmpeg cuts and concat";
  // The ranges end to end with their sound, each range's picture in its
  // place (a range is checked half a second in, the first and the last;
  // within a frame, as the picture may start a little after the sound).
  c.check = [video, ranges](const std::string& file, const std::string& side) {
    double length = 0;
    for (const auto& r : ranges) length += r[1] - r[0];
    bench_support::check_media_shape(file, side, {1280, 720, true, length, 0.5});
    double start = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (i == 0 || i + 1 == ranges.size())
        bench_support::check_same_frame(file, start + 0.5 + kHalfFrame, video, ranges[i][0] + 0.5 + kHalfFrame, side,
                                        1);
      start += ranges[i][1] - ranges[i][0];
    }
  };
  c.ours = [&headless, dir, video, segments](int round) {
    auto reply = headless.app()
                     .invoke(shell::InvokeMessage::from_wire(
                         "export_video_segments", Json{{"videoPath", video}, {"segments", segments},
                                                       {"outputFileName", "ours" + std::to_string(round) + ".mp4"},
                                                       {"outputDir", dir.string()}}))
                     .wait_for(std::chrono::minutes(10));
    return reply && *reply;
  };
  c.peer = [dir, video, ranges](int round) {
    const std::string out = (dir / ("peer" + std::to_string(round) + ".mp4")).string();
    auto cut = [&video](double from, double to, const std::string& into) {
      char start[32], length[32];
      std::snprintf(start, sizeof start, "%g", from);
      std::snprintf(length, sizeof length, "%g", to - from);
      return test_support::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", start, "-i", video, "-t",
                                        length, "-map", "0:v:0?", "-map", "0:a:0?", "-c:v", "libx264", "-preset",
                                        "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                                        "-ar", "48000", into})
                 .exit_code == 0;
    };
    if (ranges.size() == 1) return cut(ranges[0][0], ranges[0][1], out);
    const fs::path work = dir / ("peer-work" + std::to_string(round));
    fs::create_directories(work);
    std::string list;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::string piece = (work / ("segment_" + std::to_string(i) + ".mp4")).string();
      if (!cut(ranges[i][0], ranges[i][1], piece)) return false;
      list += "file '" + piece + "'\n";
    }
    test_support::write_file(work / "concat_list.txt", list);
    bool ok = test_support::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                                         (work / "concat_list.txt").string(), "-map", "0", "-c", "copy", out})
                  .exit_code == 0;
    fs::remove_all(work);
    return ok;
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "timeline";
  int rounds = argc > 2 ? std::atoi(argv[2]) : bench_support::kMinRounds;
  test_support::TempDir dir("velmora-editing-bench");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir.path() / "home"));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  (void)headless.app().create_window("main", {});

  Case c;
  if (which == "timeline") {
    c = timeline_case(dir.path(), headless);
  } else if (which == "burn") {
    c = burn_case(dir.path(), headless);
  } else if (which == "segments") {
    c = segments_case(dir.path(), headless, {{3, 7}, {14.5, 18.5}, {27, 31}, {41.2, 45.2}, {52, 56}});
  } else if (which == "single") {
    c = segments_case(dir.path(), headless, {{14.5, 18.5}});
  } else {
    std::fprintf(stderr, "usage: media_editing_bench timeline|burn|segments|single [rounds]\n");
    return 2;
  }
  // Each side writes a new file every round (an existing output would be
  // returned as it is); a failed run ends the benchmark.
  int ours_round = 0, peer_round = 0;
  auto checked = [](bool ok) {
    if (!ok) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
  };
  const auto result = bench_support::interleave(
      rounds, [&] { checked(c.ours(ours_round++)); }, [&] { checked(c.peer(peer_round++)); });
  // Each side's last file, checked once.
  c.check((dir.path() / ("ours" + std::to_string(ours_round - 1) + ".mp4")).string(), c.label);
  c.check((dir.path() / ("peer" + std::to_string(peer_round - 1) + ".mp4")).string(), c.peer_label);
  std::printf("%s: median %.4f s over %d rounds\n", c.label, result.subject_median(), result.rounds);
  std::printf("%s: median %.4f s over %d rounds\n", c.peer_label, result.peer_median(), result.rounds);
  bench_support::print_closing_ratio(c.label, c.peer_label, result.ratio(), bench_support::time_at_most(c.goal));
  return 0;
}
