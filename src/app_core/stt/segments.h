// Cutting decoded audio into speech regions, and recognised text into timed
// sentences. Pure functions: no input or output, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_core::stt {

struct VadParams {
  float max_segment_secs = 28.0f;  // longest region; limits joining, forces splitting
  float merge_gap_secs = 1.5f;     // longest pause joined across
  float min_speech_secs = 0.2f;    // shortest speech run kept
  float edge_margin_secs = 0.2f;   // added before and after each region
};

// 10·log10(Σx²/n + 1e-10) in single precision; silence measures -100 dB.
float frame_energy_db(const float* samples, std::size_t count);

// Speech regions as [start, end) sample indices, ascending, never
// overlapping. The threshold adapts to the file's own loudness spread; an
// empty list means no speech.
std::vector<std::pair<std::size_t, std::size_t>> segment_speech(const float* samples, std::size_t count,
                                                                int sample_rate, const VadParams& params);

struct SentencePiece {
  std::string text;
  double start = 0;  // seconds from the region's start
  double end = 0;
  std::size_t position = 0;
};

// Splits after each of . ! ? ; ！ ？ ； 。 and spreads `duration` over the
// pieces by their UTF-8 byte lengths.
std::vector<SentencePiece> split_text_by_punctuation(std::string_view text, double duration);

}  // namespace app_core::stt
