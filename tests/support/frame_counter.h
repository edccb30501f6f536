// Videos whose every frame shows its own number, as eight black-or-white
// bars (bit i of the number in bar i, left to right), so a test can read
// back exactly which frames of the source an output holds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/generated_media.h"

namespace test_support {

inline constexpr int kCounterWidth = 160;   // eight bars of 20 pixels
inline constexpr int kCounterHeight = 48;

// `seconds` of video at `fps` frames a second, a key frame every `gop`
// frames and none between (as cameras and screen recorders write them).
// Frame numbers run from 0 and wrap at 256.
inline bool make_counted_video(const std::filesystem::path& out, double seconds, int fps, int gop) {
  const std::string source = "nullsrc=s=" + std::to_string(kCounterWidth) + "x" + std::to_string(kCounterHeight) +
                             ":r=" + std::to_string(fps) + ":d=" + std::to_string(seconds) +
                             ",format=yuv420p,geq=lum='if(mod(floor(N/pow(2,floor(X/20))),2),235,16)':cb=128:cr=128";
  return make_media({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "ultrafast", "-g",
                     std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-pix_fmt",
                     "yuv420p", out.string()});
}

// The number each decoded frame of `path` shows, in presentation order
// (frames at negative times are not shown, so they are not listed). A
// picture scaled or padded elsewhere reads wrong: use it on unscaled output.
inline std::vector<int> counted_frames(const std::filesystem::path& path) {
  auto run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map", "0:v:0", "-f", "rawvideo",
                          "-pix_fmt", "gray", "-"});
  std::vector<int> numbers;
  const std::size_t frame = static_cast<std::size_t>(kCounterWidth) * kCounterHeight;
  if (run.exit_code != 0) return numbers;
  for (std::size_t at = 0; at + frame <= run.out.size(); at += frame) {
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
      const std::size_t x = static_cast<std::size_t>(bit * 20 + 10), y = kCounterHeight / 2;
      if (static_cast<unsigned char>(run.out[at + y * kCounterWidth + x]) > 128) n |= 1 << bit;
    }
    numbers.push_back(n);
  }
  return numbers;
}

// The frames `first` to `last`, both included.
inline std::vector<int> frame_run(int first, int last) {
  std::vector<int> out;
  for (int n = first; n <= last; ++n) out.push_back(n % 256);
  return out;
}

}  // namespace test_support
