// Pictures and videos with known text, drawn by the real FFmpeg with a real
// font, for the text-recognition tests and benchmarks. Needs `platform`.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace test_support {

inline constexpr const char* kTextFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// One line of text drawn at (x, y), shown from `start` up to (not at) `end`
// seconds in a video, so one line can follow another at the same instant
// (ignored for still pictures; end <= start: always shown).
struct TextLine {
  std::string text;
  int x = 20;
  int y = 20;
  int size = 40;
  double start = 0;
  double end = 0;
  std::string font = kTextFont;
};

inline constexpr const char* kMonoFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

namespace detail {
// The drawtext chain for `lines`; each text goes through a file beside `out`
// so no text needs escaping.
inline std::string drawtext_chain(const std::filesystem::path& out, const std::vector<TextLine>& lines) {
  std::string chain;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto file = out.parent_path() / (out.filename().string() + ".line" + std::to_string(i) + ".txt");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << lines[i].text;
    if (!chain.empty()) chain += ",";
    chain += "drawtext=fontfile=" + lines[i].font + ":textfile=" + file.string() +
             ":fontcolor=black:fontsize=" + std::to_string(lines[i].size) + ":x=" + std::to_string(lines[i].x) +
             ":y=" + std::to_string(lines[i].y);
    if (lines[i].end > lines[i].start)
      chain += ":enable='gte(t," + std::to_string(lines[i].start) + ")*lt(t," + std::to_string(lines[i].end) + ")'";
  }
  return chain.empty() ? "null" : chain;
}

inline bool run_ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_captured(argv, platform::SpawnOptions{}, std::chrono::seconds(120));
  return run && run->status.success();
}
}  // namespace detail

// A white picture of `width` x `height` with `lines` in black; the format
// follows the extension of `out` (png, jpg, bmp...). True on success.
inline bool render_text_image(const std::filesystem::path& out, const std::vector<TextLine>& lines, int width = 640,
                              int height = 160, const std::string& background = "white") {
  return detail::run_ffmpeg({"-f", "lavfi", "-i",
                             "color=c=" + background + ":s=" + std::to_string(width) + "x" + std::to_string(height),
                             "-vf", detail::drawtext_chain(out, lines), "-frames:v", "1", out.string()});
}

// A video of `seconds` on a still background (white unless `background`
// names another colour) at `fps`, each line drawn in its time window. H.264
// in MP4.
inline bool render_text_video(const std::filesystem::path& out, const std::vector<TextLine>& lines, double seconds,
                              int width = 640, int height = 160, int fps = 10,
                              const std::string& background = "white") {
  return detail::run_ffmpeg({"-f", "lavfi", "-i",
                             "color=c=" + background + ":s=" + std::to_string(width) + "x" + std::to_string(height) +
                                 ":r=" + std::to_string(fps) + ":d=" + std::to_string(seconds),
                             "-vf", detail::drawtext_chain(out, lines), "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p", out.string()});
}

}  // namespace test_support
