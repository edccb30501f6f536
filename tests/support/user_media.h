// The media users bring, made with the real FFmpeg: start offsets (an
// MPEG-TS, an MP4 with a leading empty edit, a cut copied with an edit
// list), sound shorter, longer or later than the picture, files that state
// no length (a WebM written to a pipe as a browser records it, a live MKV),
// sparse keyframes, a variable frame rate, a fragmented MP4, rotation,
// 10-bit, an odd size, a 0.4 s clip, sound only and picture only, in the
// containers users have. Small frames and short clips, made in parallel.
//
// Each kind says how long its picture and its sound really are (by their
// packets), so that a test states what a road must make of it without
// asking the code under test.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/generated_media.h"

namespace test_support {

struct UserMedia {
  std::string name;  // what it is, for a test's trace: "mp4 with a leading edit"
  std::filesystem::path file;
  double picture = 0;        // seconds of picture, 0: none
  double sound = 0;          // seconds of sound, 0: none
  double sound_starts = 0;   // where the sound begins after the picture
  bool sparse_keyframes = false;  // one keyframe in the whole clip
  bool no_stated_length = false;  // the container states no length
  bool mp4 = false;               // an MP4 (or MOV) a recorder could have written
  bool edited = false;            // an MP4 whose edit list moves or cuts it
  bool odd_size = false;          // a picture of odd width and height
  // Seconds before its edit that a stream copy carries along (a copied
  // cut's packets from the keyframe before its start): a copy into a
  // container without edit lists, or a join, plays them.
  double preroll = 0;
  // From the first packet of any stream to the last one's end.
  double span() const { return std::max(picture, sound_starts + sound); }
  bool has_picture() const { return picture > 0; }
  bool has_sound() const { return sound > 0; }
};

namespace user_media_detail {

inline std::string secs(double s) { return std::to_string(s); }
// 64x48 at 10 pictures a second, `d` seconds.
inline std::vector<std::string> picture(double d, const std::string& size = "64x48") {
  return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10:duration=" + secs(d)};
}
inline std::vector<std::string> sound(double d) { return {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + secs(d)}; }
inline std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A keyframe every half second, as users' files have them (the sparse kind
// has one).
inline const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "5"};
inline const std::vector<std::string> kAac = {"-c:a", "aac"};

// One kind: how to make it (FFmpeg's arguments, the output last; or a shell
// line for a pipe), and what it holds.
struct Recipe {
  UserMedia media;
  std::vector<std::string> args;  // for make_media; empty: `shell`
  std::string shell;              // "%o" is the output file
  std::vector<std::string> then;  // a second step from `media.file` + ".src" (a copied cut)
};

inline std::vector<Recipe> recipes(const std::filesystem::path& dir) {
  auto at = [&](const std::string& name) { return dir / name; };
  std::vector<Recipe> r;
  auto add = [&](UserMedia m, std::vector<std::string> args) {
    args.push_back(m.file.string());
    r.push_back({std::move(m), std::move(args), {}, {}});
  };
  const auto av = [](double p, double s) { return join({picture(p), sound(s), kH264, kAac}); };
  add({"mp4", at("plain.mp4"), 2, 2, 0, false, false, true}, av(2, 2));
  add({"mpeg-ts with its start offset", at("offset.ts"), 2, 2}, join({av(2, 2), {"-f", "mpegts"}}));
  add({"mp4 with a leading empty edit", at("edit.mp4"), 2, 2, 0, false, false, true, true},
      join({av(2, 2), {"-output_ts_offset", "3"}}));
  add({"mp4, sound shorter than the picture", at("sound_short.mp4"), 3, 1.5, 0, false, false, true}, av(3, 1.5));
  add({"mp4, sound longer than the picture", at("sound_long.mp4"), 1.5, 3, 0, false, false, true}, av(1.5, 3));
  add({"mkv, sound starting a second late", at("sound_late.mkv"), 2, 2, 1},
      join({picture(2), {"-itsoffset", "1"}, sound(2), kH264, kAac}));
  add({"mkv, sound shorter than the picture", at("sound_short.mkv"), 3, 1.5}, av(3, 1.5));
  add({"avi, sound shorter than the picture", at("sound_short.avi"), 3, 1.5},
      join({picture(3), sound(1.5), kH264, {"-c:a", "libmp3lame"}}));
  add({"mpeg-ts with one keyframe", at("sparse.ts"), 4, 4, 0, true},
      join({picture(4), sound(4), kH264, {"-g", "250"}, kAac, {"-f", "mpegts"}}));
  add({"mp4 of variable frame rate", at("vfr.mp4"), 2, 2, 0, false, false, true},
      join({picture(2), sound(2), {"-vf", "setpts='PTS+0.03*sin(N)/TB'", "-fps_mode", "vfr"}, kH264, kAac}));
  add({"fragmented mp4", at("fragmented.mp4"), 2, 2, 0, false, false, true},
      join({av(2, 2), {"-movflags", "frag_keyframe+empty_moov"}}));
  add({"rotated mp4", at("rotated.mp4"), 1, 1, 0, false, false, true}, join({av(1, 1), {"-metadata:s:v", "rotate=90"}}));
  add({"10-bit mp4", at("tenbit.mp4"), 1, 1, 0, false, false, true},
      join({picture(1), sound(1), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-g", "5"}, kAac}));
  add({"mp4 of an odd size", at("odd.mp4"), 1, 1, 0, false, false, true, false, true},
      join({picture(1, "65x37"), sound(1), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p", "-g", "5"}, kAac}));
  add({"0.4 s mp4", at("short.mp4"), 0.4, 0.4, 0, false, false, true}, av(0.4, 0.4));
  add({"mp4, picture only", at("picture_only.mp4"), 2, 0, 0, false, false, true}, join({picture(2), kH264}));
  add({"mov", at("clip.mov"), 2, 2, 0, false, false, true}, av(2, 2));
  add({"webm", at("clip.webm"), 2, 2},
      join({picture(2), sound(2), {"-c:v", "libvpx", "-deadline", "realtime", "-g", "5", "-c:a", "libopus"}}));
  add({"m4a", at("sound.m4a"), 0, 2}, join({sound(2), kAac}));
  add({"mp3", at("sound.mp3"), 0, 2}, join({sound(2), {"-c:a", "libmp3lame"}}));
  add({"wav", at("sound.wav"), 0, 2}, sound(2));
  add({"flac", at("sound.flac"), 0, 2}, sound(2));
  add({"opus", at("sound.opus"), 0, 2}, join({sound(2), {"-c:a", "libopus"}}));
  // Written to a pipe: no length, no cues.
  r.push_back({{"webm written to a pipe", at("streamed.webm"), 2, 2, 0, false, true},
               {},
               "ffmpeg -nostdin -v error " +
                   std::string("-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=duration=2 ") +
                   "-c:v libvpx -deadline realtime -g 5 -c:a libopus -f webm - > '%o'",
               {}});
  r.push_back({{"mkv written live", at("live.mkv"), 2, 2, 0, false, true},
               {},
               "ffmpeg -nostdin -v error " +
                   std::string("-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=duration=2 ") +
                   "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 5 -c:a aac -f matroska - > '%o'",
               {}});
  // A cut copied from 1.5 s of a 3 s clip: an edit list over the keyframe before it.
  {
    Recipe cut{{"mp4 cut by a stream copy", at("copied_cut.mp4"), 1.5, 1.5, 0, false, false, true, true, false, 0.5},
               {}, {}, {}};
    cut.args = join({av(3, 3), {"-g", "10", (dir / "copied_cut.src.mp4").string()}});
    cut.then = {"-ss", "1.5", "-i", (dir / "copied_cut.src.mp4").string(), "-c", "copy", cut.media.file.string()};
    r.push_back(std::move(cut));
  }
  return r;
}

}  // namespace user_media_detail

// Makes every kind in `dir`, several at a time; the kinds that could not be
// made are left out (a test asserts on the count it needs).
inline std::vector<UserMedia> make_user_media(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto all = user_media_detail::recipes(dir);
  std::vector<std::future<bool>> made;
  constexpr std::size_t kAtOnce = 4;
  for (const auto& recipe : all) {
    if (made.size() >= kAtOnce) made[made.size() - kAtOnce].wait();
    made.push_back(std::async(std::launch::async, [&recipe] {
      if (!recipe.shell.empty()) {
        std::string line = recipe.shell;
        line.replace(line.find("%o"), 2, recipe.media.file.string());
        return run_program({"sh", "-c", line}).exit_code == 0;
      }
      if (!make_media(recipe.args)) return false;
      return recipe.then.empty() || make_media(recipe.then);
    }));
  }
  std::vector<UserMedia> out;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (made[i].get()) out.push_back(all[i].media);
  return out;
}

// How long the first stream of a kind ("v" or "a") of `path` plays: from
// its first packet that is presented to where its last one ends (packets a
// player drops left out).
inline std::optional<double> presented_span(const std::filesystem::path& path, const std::string& kind) {
  return packet_span(path.string(), kind, /*presented_only=*/true);
}

}  // namespace test_support
