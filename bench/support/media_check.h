// Checks of what a media benchmark's sides wrote, through FFprobe and FFmpeg:
// the shape of a file (its picture size, whether it has sound, how long it
// lasts) and how close one frame is to another (PSNR), so a side that wrote
// the wrong range, dropped the sound or left the picture untouched ends the
// benchmark with a message (`check_result`). Link `test_support`.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/generated_media.h"
#include "support/ratio.h"

namespace bench_support {

// What a written file must be: a picture of `width` x `height` (0: any
// size), sound or none, and `seconds` long give or take `tolerance`.
struct MediaShape {
  int width = 0;
  int height = 0;
  bool audio = false;
  double seconds = 0;
  double tolerance = 0.5;
};

inline std::string describe(const MediaShape& s) {
  char text[96];
  std::snprintf(text, sizeof text, "%.1f s (give or take %.1f s) %s", s.seconds, s.tolerance,
                s.audio ? "with sound" : "without sound");
  return (s.width ? std::to_string(s.width) + "x" + std::to_string(s.height) + ", " : std::string()) + text;
}

// Ends the benchmark unless `path` (written by `side`) has the shape asked.
inline void check_media_shape(const std::string& path, const std::string& side, const MediaShape& want) {
  const auto doc = test_support::probe(path);
  bool video = false, audio = false;
  int width = 0, height = 0;
  if (doc.is_object() && doc.contains("streams"))
    for (const auto& s : doc["streams"]) {
      const std::string type = s.value("codec_type", "");
      if (type == "video" && !video) {
        video = true;
        width = s.value("width", 0);
        height = s.value("height", 0);
      }
      if (type == "audio") audio = true;
    }
  const auto seconds = test_support::media_duration(path);
  const bool right = video && audio == want.audio && (want.width == 0 || (width == want.width && height == want.height)) &&
                     seconds && std::fabs(*seconds - want.seconds) <= want.tolerance;
  char found[160];
  std::snprintf(found, sizeof found, "%s%dx%d, %s, %s", video ? "" : "no picture, ", width, height,
                audio ? "with sound" : "without sound",
                seconds ? (std::to_string(*seconds) + " s").c_str() : "no length");
  check_result(right, side + " wrote " + path + " as " + found + "; it should be " + describe(want));
}

// Where a frame is compared: the whole picture, or its lowest quarter
// (where subtitles go).
enum class FrameArea { Whole, LowestQuarter };

// The PSNR in dB (infinite for equal pictures) between the frame of `a` at
// `at_a` seconds and the frame of `b` at `at_b` (a still picture: at 0), `b`
// scaled to `a`'s size first; none when FFmpeg cannot compare them (a
// missing file, no picture at that time).
inline std::optional<double> frame_psnr_db(const std::string& a, double at_a, const std::string& b, double at_b,
                                           FrameArea area = FrameArea::Whole) {
  const std::string one_frame =
      std::string("trim=end_frame=1,") + (area == FrameArea::LowestQuarter ? "crop=iw:ih/4:0:ih*3/4," : "") +
      "format=yuv420p";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  // A still has no time to seek to: a seek in one skips its only frame.
  for (const auto& [file, at] : {std::pair{a, at_a}, std::pair{b, at_b}}) {
    if (at > 0) argv.insert(argv.end(), {"-ss", std::to_string(at)});
    argv.insert(argv.end(), {"-i", file});
  }
  argv.insert(argv.end(), {"-lavfi",
                           "[1:v][0:v]scale2ref[b][a];[a]" + one_frame + "[x];[b]" + one_frame +
                               "[y];[x][y]psnr=stats_file=-",
                           "-f", "null", "-"});
  const auto run = test_support::run_program(argv);
  const auto at = run.out.find("psnr_avg:");
  if (run.exit_code != 0 || at == std::string::npos) return std::nullopt;
  return std::strtod(run.out.c_str() + at + 9, nullptr);
}

// A PSNR above this is the same picture through a lossy encoder or two;
// two different frames of a moving test picture, or a picture with text
// drawn on it, fall well below.
inline constexpr double kSamePictureDb = 30;

// Ends the benchmark unless the frame of `path` at `at` (written by `side`)
// shows what `source` shows at `source_at`, or at most `frames_either_side`
// frames (at `fps`) before or after it: a join whose sound runs a little
// past its picture moves what follows by a frame or so, rightly.
inline void check_same_frame(const std::string& path, double at, const std::string& source, double source_at,
                             const std::string& side, int frames_either_side = 0, double fps = 30) {
  std::optional<double> best;
  for (int i = 0; i <= 2 * frames_either_side && !(best && *best >= kSamePictureDb); ++i) {
    const int offset = (i + 1) / 2 * (i % 2 ? 1 : -1);  // 0, +1, -1, +2, ...
    const auto db = frame_psnr_db(path, at, source, source_at + offset / fps);
    if (db && (!best || *db > *best)) best = db;
  }
  char what[128];
  std::snprintf(what, sizeof what, " at %.2f s is not the source's frame at %.2f s (within %d frames; PSNR %s dB)", at,
                source_at, frames_either_side, best ? std::to_string(*best).c_str() : "none");
  check_result(best && *best >= kSamePictureDb, side + "'s " + path + what);
}

}  // namespace bench_support
