// A generated talk: sentences spoken by espeak-ng with silence after each,
// under a small test picture, as an MP4 a stand-in site can serve, and the
// matching WebVTT subtitle track. The sentences are spoken in turn until the
// talk is at least `min_seconds` long.
//
//   auto talk = test_support::make_spoken_talk(dir, {"First words.", "Second words."});
//   server.serve_file("/talk.mp4", talk->video, "video/mp4");
//   server.serve("/talk.en.vtt", talk->vtt, "text/vtt");
#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/generated_media.h"

namespace test_support {

struct SpokenTalk {
  std::filesystem::path video;  // H.264 + AAC
  std::string vtt;              // one cue per spoken sentence
  std::size_t sentences = 0;    // sentences spoken (cues)
  double seconds = 0;           // length of the talk
};

namespace spoken_detail {

inline std::string vtt_time(double t) {
  const long ms = std::lround(t * 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

}  // namespace spoken_detail

// Empty when espeak-ng or FFmpeg failed. `gap` is the silence after each
// sentence (longer than the speech segmentation joins across, so each
// sentence is a region of its own).
inline std::optional<SpokenTalk> make_spoken_talk(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& sentences,
                                                  double gap = 2.5, double min_seconds = 0) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  // Each sentence once, as 16 kHz mono with its silence appended.
  std::vector<double> lengths;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const std::string raw = (dir / ("said-" + std::to_string(i) + ".wav")).string();
    const std::string padded = (dir / ("part-" + std::to_string(i) + ".wav")).string();
    if (!speak_to_wav(sentences[i], raw)) return std::nullopt;
    if (!make_media({"-i", raw, "-af", "aresample=16000,apad=pad_dur=" + std::to_string(gap), "-ac", "1", padded}))
      return std::nullopt;
    auto said = media_duration(raw);
    auto whole = media_duration(padded);
    if (!said || !whole) return std::nullopt;
    lengths.push_back(*said);
  }
  // The parts in turn until the talk is long enough.
  SpokenTalk talk;
  std::string list;
  std::string cues = "WEBVTT\n";
  double at = 0;
  do {
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      const std::string part = (dir / ("part-" + std::to_string(i) + ".wav")).string();
      list += "file '" + part + "'\n";
      cues += "\n" + spoken_detail::vtt_time(at) + " --> " + spoken_detail::vtt_time(at + lengths[i]) + "\n" +
              sentences[i] + "\n";
      at += *media_duration(part);
      ++talk.sentences;
    }
  } while (at < min_seconds);
  const fs::path list_file = dir / "parts.txt";
  {
    std::FILE* f = std::fopen(list_file.c_str(), "w");
    if (!f) return std::nullopt;
    std::fputs(list.c_str(), f);
    std::fclose(f);
  }
  const fs::path sound = dir / "talk.wav";
  if (!make_media({"-f", "concat", "-safe", "0", "-i", list_file.string(), "-c", "copy", sound.string()}))
    return std::nullopt;
  talk.video = dir / "talk.mp4";
  if (!make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-i", sound.string(), "-shortest", "-c:v",
                   "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "48k", talk.video.string()}))
    return std::nullopt;
  talk.vtt = cues;
  talk.seconds = at;
  return talk;
}

}  // namespace test_support
