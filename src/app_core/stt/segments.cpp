/*
 * Finds speech in audio by loudness, and separately shares out a region's time over the sentences
 * recognised in it. segment_speech measures short frames, derives a threshold from their spread,
 * gathers loud runs into regions, splits long ones and only then converts frame indices to samples
 * with margins. split_text_by_punctuation has no audio to go by and estimates times from text
 * length.
 */
#include "app_core/stt/segments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "text/utf8.h"

namespace app_core::stt {

namespace {

// Truncates toward zero, saturating at 0 for negative values.
std::size_t to_count(float v) {
  // Written as a negation so that NaN also gives 0; casting NaN or an out-of-range float to an
  // integer is undefined.
  if (!(v > 0)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::size_t>::max()))
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

std::size_t round_half_away(float v) { return to_count(std::round(v)); }

}  // namespace

float frame_energy_db(const float* samples, std::size_t count) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
  const float mean = count ? sum / static_cast<float>(count) : 0.0f;
  return 10.0f * std::log10(mean + 1e-10f);
}

std::vector<std::pair<std::size_t, std::size_t>> segment_speech(const float* samples, std::size_t total,
                                                                int sample_rate, const VadParams& p) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (total == 0 || sample_rate <= 0) return out;
  const float rate = static_cast<float>(sample_rate);
  // Frames last 30 ms: 480 samples at 16 kHz, about 33.3 frames a second. The default limits then
  // become at most 933 frames per region and at least 7 per run, the minimum being rounded up.
  const std::size_t frame_len = std::max<std::size_t>(1, to_count(0.03f * rate));
  const float frames_per_sec = rate / static_cast<float>(frame_len);
  const std::size_t max_frames = std::max<std::size_t>(1, to_count(p.max_segment_secs * frames_per_sec));
  const std::size_t merge_frames = to_count(p.merge_gap_secs * frames_per_sec);
  const std::size_t min_frames = std::max<std::size_t>(1, to_count(std::ceil(p.min_speech_secs * frames_per_sec)));
  const std::size_t split_offset = 6 * max_frames / 10;
  const std::size_t margin = to_count(rate * p.edge_margin_secs);

  std::vector<float> energy;
  energy.reserve(total / frame_len + 1);
  for (std::size_t at = 0; at < total; at += frame_len)
    energy.push_back(frame_energy_db(samples + at, std::min(frame_len, total - at)));
  const std::size_t n = energy.size();

  std::vector<float> sorted = energy;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t last = n - 1;
  // Percentiles instead of extremes, so a single click or dropout does not set the scale. With 101
  // frames these are sorted entries 98 and 10.
  const float hi = sorted[std::min(last, round_half_away(0.98f * static_cast<float>(last)))];
  const float lo = sorted[std::min(last, round_half_away(0.10f * static_cast<float>(last)))];
  if (hi < -55.0f) return out;
  const float spread = hi - lo;
  // Levels of -20 and -60 dB give a threshold of -50. Under 6 dB of spread, speech and pauses
  // cannot be told apart, so every frame counts as loud.
  const float threshold = spread >= 6.0f ? lo + std::max(0.25f * spread, 6.0f)
                                         : -std::numeric_limits<float>::infinity();

  // Runs of loud frames, joined across short pauses.
  std::vector<std::pair<std::size_t, std::size_t>> regions;
  auto take_run = [&](std::size_t s, std::size_t e) {
    // Short runs are dropped before joining, so a click cannot bridge two regions: the pause is
    // still measured from the last kept run.
    if (e - s < min_frames) return;
    if (!regions.empty()) {
      auto& prev = regions.back();
      if (s - prev.second <= merge_frames && e - prev.first <= max_frames) {
        prev.second = e;
        return;
      }
    }
    regions.emplace_back(s, e);
  };
  std::size_t run_start = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < n; ++i) {
    const bool loud = energy[i] > threshold;
    if (loud && !in_run) {
      run_start = i;
      in_run = true;
    } else if (!loud && in_run) {
      take_run(run_start, i);
      in_run = false;
    }
  }
  // Audio that ends while loud has no quiet frame to close its run.
  if (in_run) take_run(run_start, n);

  // Regions longer than the limit are split at their quietest frame.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (auto [s, e] : regions) {
    while (e - s > max_frames) {
      // The cut is sought in the last 40 percent of the allowed length, offsets 559 to 932 of 933,
      // so pieces do not become tiny. The earliest of equal minima wins, and the quiet frame opens
      // the next piece.
      std::size_t best = s + split_offset;
      for (std::size_t f = s + split_offset; f <= s + max_frames - 1; ++f)
        if (energy[f] < energy[best]) best = f;
      if (best <= s) best = s + 1;  // always advance
      pieces.emplace_back(s, best);
      s = best;
    }
    pieces.emplace_back(s, e);
  }

  // Margins, clipped so no region reaches into the next one's speech.
  std::size_t prev_end = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto [s, e] = pieces[i];
    const std::size_t s_samples = s * frame_len;
    // Compared before subtracting, because unsigned values would wrap near the start.
    const std::size_t ps = s_samples > margin ? s_samples - margin : 0;
    const std::size_t pe = std::min(total, e * frame_len + margin);
    const std::size_t start = std::max(ps, prev_end);
    const std::size_t next = i + 1 < pieces.size() ? pieces[i + 1].first * frame_len : total;
    // Pieces cut from one region touch, so they get no margin at the cut: frames [0, 600) and
    // [600, 1000) of 480 samples meet at sample 288000.
    const std::size_t end = std::min(pe, std::max(ps, next));
    if (end > start) {
      out.emplace_back(start, end);
      prev_end = end;
    }
  }
  return out;
}

std::vector<SentencePiece> split_text_by_punctuation(std::string_view text, double duration) {
  const std::string trimmed(text::utf8::trim(text));
  std::vector<SentencePiece> out;
  if (trimmed.empty()) return out;

  std::vector<std::string> pieces;
  std::string current;
  auto flush = [&] {
    std::string t(text::utf8::trim(current));
    if (!t.empty()) pieces.push_back(std::move(t));
    current.clear();
  };
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len = text::utf8::sequence_length(trimmed, i);
    // A malformed byte is taken alone, so the loop still advances.
    if (len == 0) len = 1;
    std::string_view ch(trimmed.data() + i, len);
    current.append(ch);
    i += len;
    if (ch == "!" || ch == "." || ch == ";" || ch == "?" || ch == "\uFF01" || ch == "\uFF1B" ||
        ch == "\uFF1F" || ch == "\u3002")
      flush();
  }
  // Keeps a tail that has no closing mark.
  flush();

  if (pieces.size() <= 1) {
    out.push_back(SentencePiece{trimmed, 0.0, duration, 0});
    return out;
  }
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  double start = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The last piece ends exactly at `duration`, free of rounding drift. "Hi. Bye now." over 11 s
    // has pieces of 3 and 8 bytes, giving 0 to 3 and 3 to 11.
    double end = i + 1 == pieces.size()
                     ? duration
                     : static_cast<double>(pieces[i].size()) / static_cast<double>(total) * duration + start;
    out.push_back(SentencePiece{pieces[i], start, end, i});
    start = end;
  }
  return out;
}

}  // namespace app_core::stt
