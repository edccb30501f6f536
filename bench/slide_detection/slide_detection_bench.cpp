// Slide detection through the real dispatch (headless shell) on a generated
// 1080p lecture of text pages (dark text on white; neighbouring pages differ
// by one line, as a talk that builds a page up does), plain colour slides
// (red giving way to a blue of the same brightness) and slides shown again,
// one change every 30 s, each between two samples. The peer is FFmpeg merely
// decoding the same video (`ffmpeg -i video -f null -`). Both run in at least
// nine interleaved rounds (bench/support/ratio.h: the first side alternates,
// the ratio is the median of the per-round ratios). Prints how many slides
// were found against the changes, both sides' median times, the peak memory
// of this process and of the largest child, the speed as a multiple of real
// time (goal >= 30x), and the ratio detection / decode. A screen
// recording runs at 30 fps, not 2: the same lecture (two minutes of it, at
// most) at 30 fps is timed too, interleaved with its decode the same way;
// its multiple of real time is the closing line (goal: at least 30), after
// the ratios detection / decode.
//
// The slides detection finds are checked: every one, each when it came; a run
// that finds other slides ends the benchmark.
//
//   slide_detection_bench [minutes=5] [fps=2] [rounds=9]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/generated_media.h"
#include "support/ratio.h"
#include "support/rendered_text.h"
#include "support/slide_video.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Page `i` of the lecture: a title and up to four lines; pages 3k, 3k+1 and
// 3k+2 share a title and grow by one line each.
bool make_page(const fs::path& out, int i) {
  const char* topics[] = {"Sorting", "Searching", "Hashing"};
  std::vector<test_support::TextLine> lines{{std::string(topics[(i / 3) % 3]) + " in practice", 160, 120, 90}};
  for (int l = 0; l < 2 + i % 3; ++l)
    lines.push_back({"Point " + std::to_string(l + 1) + " of part " + std::to_string(i / 3 + 1) + " of the talk", 160,
                     300 + l * 150, 60});
  return test_support::render_text_image(out, lines, 1920, 1080);
}

}  // namespace

int main(int argc, char** argv) {
  // Five minutes by default: ten, with the 30 fps part, took nine minutes at
  // a load of 8.
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int fps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : bench_support::kMinRounds;
  test_support::TempDir dir("velmora-slide-bench");

  // Twelve distinct pictures (nine pages, three plain colours), used
  // round-robin: every slide comes back.
  const auto t_make = Clock::now();
  std::vector<fs::path> pictures;
  // Red and blue of much the same brightness, one after the other.
  const char* plain[] = {"0xE61414", "0x2846FF", "white"};
  for (int i = 0; i < 12; ++i) {
    fs::path p = dir.path() / ("slide" + std::to_string(i) + ".png");
    bool ok = i < 9 ? make_page(p, i) : test_support::make_plain_picture(p, plain[i - 9], "1920x1080");
    if (!ok) {
      std::fprintf(stderr, "cannot make the slides (is ffmpeg installed?)\n");
      return 1;
    }
    pictures.push_back(p);
  }
  // Each picture is encoded once as a 30 s clip; the lecture joins the
  // clips by stream copy, so making an hour takes seconds.
  auto make_lecture = [&](int lecture_minutes, int rate) -> std::optional<fs::path> {
    const std::string tag = std::to_string(rate) + "fps";
    std::vector<fs::path> clips;
    // Only the pictures this lecture shows (a short one shows fewer than all).
    const std::size_t shown = std::min(pictures.size(), static_cast<std::size_t>(lecture_minutes) * 2);
    for (std::size_t i = 0; i < shown; ++i) {
      fs::path clip = dir.path() / ("clip" + std::to_string(i) + "-" + tag + ".mp4");
      if (!test_support::make_slide_video(clip, {{pictures[i], 30.0}}, rate)) return std::nullopt;
      clips.push_back(clip);
    }
    const fs::path list = dir.path() / ("clips-" + tag + ".txt");
    std::string text;
    for (int i = 0; i < lecture_minutes * 2; ++i) text += "file '" + clips[i % clips.size()].string() + "'\n";
    test_support::write_file(list, text);
    const fs::path video = dir.path() / ("lecture-" + tag + ".mp4");
    if (!test_support::make_media({"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", video.string()}))
      return std::nullopt;
    return video;
  };
  const int changes = minutes * 2;
  const auto made = make_lecture(minutes, fps);
  if (!made) {
    std::fprintf(stderr, "cannot make the lecture video\n");
    return 1;
  }
  const fs::path video = *made;
  const double length = minutes * 60.0;
  std::printf("generated %d min 1080p at %d fps in %.1f s\n", minutes, fps, since(t_make));

  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir.path() / "home"));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  (void)headless.app().create_window("main", {});

  std::size_t slides = 0, on_time = 0;
  // Detection through the dispatch on `lecture` (at `rate` fps); keeps the
  // slides it found, and how many of them on time.
  auto detect = [&](const fs::path& lecture, int rate) {
    auto reply = headless.app()
                     .invoke(shell::InvokeMessage::from_wire(
                         "detect_slide_transitions", Json{{"videoPath", lecture.string()}, {"config", Json::object()}}))
                     .wait_for(std::chrono::hours(4));
    if (!reply || !*reply) {
      std::fprintf(stderr, "detection failed: %s\n", reply ? reply->error().c_str() : "no reply");
      return false;
    }
    const Json found = (**reply).value()["slides"];
    slides = found.size();
    // Found when they happened: within a quarter second (the picture
    // measure's look) and a frame after a change.
    on_time = 0;
    for (const auto& s : found) {
      const double t = s["timestamp"].get<double>(), after = t - 30.0 * std::floor(t / 30.0);
      if (t >= 30.0 && after <= 0.25 + 1.0 / rate) ++on_time;
    }
    return true;
  };
  auto decode = [](const fs::path& lecture) {
    return test_support::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", lecture.string(), "-f", "null", "-"})
               .exit_code == 0;
  };
  // Every slide found, each when it came (the first at the start): a run
  // that finds other slides ends the benchmark.
  auto check_slides = [&](int lecture_minutes, const char* which) {
    const std::size_t want = static_cast<std::size_t>(lecture_minutes) * 2;
    bench_support::check_result(slides == want && on_time == want - 1,
                                std::string("detection of the ") + which + " found " + std::to_string(slides) +
                                    " slides (" + std::to_string(on_time) + " on time) where there are " +
                                    std::to_string(want) + ", " + std::to_string(want - 1) + " after the first");
  };
  const auto timed = bench_support::interleave_checked(
      rounds, [&] { return detect(video, fps); }, [&] { return decode(video); });
  check_slides(minutes, "lecture");

  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const double t_ours = timed.subject_median(), t_peer = timed.peer_median();
  std::printf("slides found: %zu of %d changes; %zu of the %d after the first found when they happened\n", slides,
              changes, on_time, changes - 1);
  std::printf("detection: median %.2f s; plain decode (peer): median %.2f s; over %d rounds\n", t_ours, t_peer,
              timed.rounds);
  std::printf("peak memory: this process %.1f MiB, largest child %.1f MiB\n", self.ru_maxrss / 1024.0,
              children.ru_maxrss / 1024.0);
  std::printf("speed: %.1fx real time (goal >= 30x)\n", length / t_ours);
  bench_support::print_ratio("slide_detection", "ffmpeg_decode", timed.ratio());
  // The closing line: the speed a screen recording (30 fps) is read at, as a
  // multiple of real time.
  double at_30_fps = length / t_ours;
  if (fps != 30) {
    const int screen_minutes = std::min(minutes, 2);
    const auto screen = make_lecture(screen_minutes, 30);
    if (!screen) {
      std::fprintf(stderr, "cannot make the 30 fps lecture video\n");
      return 1;
    }
    const auto at_30 = bench_support::interleave_checked(
        rounds, [&] { return detect(*screen, 30); }, [&] { return decode(*screen); });
    check_slides(screen_minutes, "30 fps lecture");
    std::printf("at 30 fps (%d min): detection median %.2f s, plain decode median %.2f s; slides found %zu of %d\n",
                screen_minutes, at_30.subject_median(), at_30.peer_median(), slides, screen_minutes * 2);
    at_30_fps = screen_minutes * 60.0 / at_30.subject_median();
    bench_support::print_ratio("slide_detection at 30 fps", "ffmpeg_decode at 30 fps", at_30.ratio());
  }
  bench_support::print_closing_ratio("slide_detection of a 30 fps lecture", "real time (the video's own length)", at_30_fps,
                                     bench_support::speed_at_least(30));
  return 0;
}
