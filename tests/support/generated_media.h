// Media that tests make with the real ffmpeg, and a way to read back what a
// picture shows.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace test_support {

// Standard output of a shell command (quote paths with '...').
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Four seconds of 64x48 H.264, every frame a key frame, one colour a
// second: red, green, blue, white. A frame's colour tells its time.
inline void make_colour_video(const std::filesystem::path& out) {
  command_output(
      "ffmpeg -nostdin -v error -f lavfi -i 'color=red:s=64x48:r=10:d=1' -f lavfi -i 'color=green:s=64x48:r=10:d=1' "
      "-f lavfi -i 'color=blue:s=64x48:r=10:d=1' -f lavfi -i 'color=white:s=64x48:r=10:d=1' "
      "-filter_complex '[0:v][1:v][2:v][3:v]concat=n=4:v=1:a=0' -c:v libx264 -g 1 -pix_fmt yuv420p -y '" +
      out.string() + "' 2>&1");
}

// One second of AAC in an MP4 container: no video stream.
inline void make_audio_only(const std::filesystem::path& out) {
  command_output("ffmpeg -nostdin -v error -f lavfi -i 'sine=frequency=300:duration=1' -c:a aac -y '" + out.string() +
                 "' 2>&1");
}

// "red", "green", "blue" or "white" for a picture of mostly that colour
// (its average), else its average as "r g b", or "undecodable".
inline std::string picture_colour(const std::filesystem::path& image) {
  std::string rgb = command_output("ffmpeg -nostdin -v error -i '" + image.string() +
                                   "' -vf scale=1:1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  if (rgb.size() != 3) return "undecodable";
  int r = static_cast<unsigned char>(rgb[0]), g = static_cast<unsigned char>(rgb[1]), b = static_cast<unsigned char>(rgb[2]);
  if (r > 200 && g > 200 && b > 200) return "white";
  if (r > 150 && g < 80 && b < 80) return "red";
  if (g > 80 && r < 80 && b < 80) return "green";
  if (b > 150 && r < 80 && g < 80) return "blue";
  return std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b);
}

}  // namespace test_support
