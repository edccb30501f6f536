// Generated slide shows: textured slide pictures (coloured block patterns,
// each number its own pattern), plain colour slides, and a video that shows
// a list of them for known lengths of time. Made by the real FFmpeg.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/generated_media.h"

namespace test_support {

// A block pattern of `pattern` (any number; different numbers give clearly
// different pictures) as a PNG of `size` ("WxH", e.g. "1920x1080").
inline bool make_slide_picture(const std::filesystem::path& out, int pattern, const std::string& size) {
  const std::string a = std::to_string(pattern + 2), b = std::to_string(pattern * 2 + 1),
                    c = std::to_string(pattern + 4), d = std::to_string(pattern + 1);
  const std::string geq = "geq=r='255*gt(mod(floor(X*16/W)*" + a + "+floor(Y*9/H)*" + b +
                          ",7),3)':g='255*gt(mod(floor(X*16/W)*" + c + "+floor(Y*9/H)*" + d +
                          ",5),2)':b='" + std::to_string((pattern * 53) % 256) + "'";
  // Drawn small (the pattern is blocky anyway) and enlarged without blur.
  return make_media({"-f", "lavfi", "-i", "nullsrc=s=320x180,format=gbrp," + geq, "-vf",
                     "scale=" + size + ":flags=neighbor", "-frames:v", "1", out.string()});
}

// One colour ("red", "0x2040ff", ...) all over.
inline bool make_plain_picture(const std::filesystem::path& out, const std::string& colour, const std::string& size) {
  return make_media({"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size, "-frames:v", "1", out.string()});
}

struct ShownSlide {
  std::filesystem::path picture;
  double seconds = 0.0;
};

// H.264 at `fps` frames a second showing each picture for its time, in order
// (ultrafast, so that even an hour is made quickly).
inline bool make_slide_video(const std::filesystem::path& out, const std::vector<ShownSlide>& slides, int fps) {
  const std::filesystem::path list = out.string() + ".list.txt";
  {
    std::ofstream f(list);
    for (const auto& s : slides) f << "file '" << s.picture.string() << "'\nduration " << s.seconds << "\n";
    // The concat reader takes the last picture's time only when it is named once more.
    if (!slides.empty()) f << "file '" << slides.back().picture.string() << "'\n";
  }
  double total = 0.0;
  for (const auto& s : slides) total += s.seconds;
  bool ok = make_media({"-f", "concat", "-safe", "0", "-i", list.string(), "-vf",
                        "fps=" + std::to_string(fps) + ",format=yuv420p", "-t", std::to_string(total), "-c:v",
                        "libx264", "-preset", "ultrafast", "-tune", "stillimage", out.string()});
  std::filesystem::remove(list);
  return ok;
}

// A part of a generated lecture: a still picture, or (when `moving` names
// an FFmpeg lavfi source such as "testsrc2") moving content, for `seconds`.
struct LecturePart {
  std::filesystem::path picture;
  double seconds = 0.0;
  std::string moving;
};

// A lecture of `width` x `height` at `fps`: each part encoded on its own as
// H.264 (ultrafast), then joined by stream copy.
inline bool make_lecture_video(const std::filesystem::path& out, const std::vector<LecturePart>& parts, int width,
                               int height, int fps) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string list_text;
  std::vector<std::filesystem::path> clips;
  bool ok = true;
  for (std::size_t i = 0; ok && i < parts.size(); ++i) {
    const auto& p = parts[i];
    const std::filesystem::path clip = out.string() + ".part" + std::to_string(i) + ".mp4";
    std::vector<std::string> args;
    if (p.moving.empty()) {
      args = {"-loop", "1", "-framerate", std::to_string(fps), "-t", std::to_string(p.seconds), "-i",
              p.picture.string()};
    } else {
      args = {"-f", "lavfi", "-i",
              p.moving + "=s=" + size + ":r=" + std::to_string(fps) + ":d=" + std::to_string(p.seconds)};
    }
    for (std::string a : {std::string("-vf"), "scale=" + size + ",format=yuv420p", std::string("-c:v"),
                          std::string("libx264"), std::string("-preset"), std::string("ultrafast"), std::string("-r"),
                          std::to_string(fps)})
      args.push_back(a);
    args.push_back(clip.string());
    ok = make_media(args);
    clips.push_back(clip);
    list_text += "file '" + clip.string() + "'\n";
  }
  const std::filesystem::path list = out.string() + ".list.txt";
  std::ofstream(list) << list_text;
  ok = ok && make_media({"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", out.string()});
  std::filesystem::remove(list);
  for (const auto& c : clips) std::filesystem::remove(c);
  return ok;
}

}  // namespace test_support
