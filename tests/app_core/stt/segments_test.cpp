// Speech regions from loudness, and sentence timing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app_core/stt/segments.h"

using namespace app_core::stt;
using Regions = std::vector<std::pair<std::size_t, std::size_t>>;

namespace {

constexpr int kRate = 16000;

// Runs with the default VadParams, so the sample positions and frame limits expected below hold
// for those defaults and change with them.
Regions segment(const std::vector<float>& s, int rate = kRate) {
  return segment_speech(s.data(), s.size(), rate, VadParams{});
}

void tone(std::vector<float>& s, double seconds, float amplitude = 0.3f) {
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kRate)));
}
// A constant 0.0001 is about -80 dB, quiet without being digital zero.
void quiet(std::vector<float>& s, double seconds) { s.insert(s.end(), static_cast<std::size_t>(seconds * kRate), 0.0001f); }

// Frames of 480 samples: `loud` frames of tone, `gap` frames of near-silence.
void frames(std::vector<float>& s, std::size_t loud, std::size_t gap) {
  tone(s, static_cast<double>(loud) * 480 / kRate);
  quiet(s, static_cast<double>(gap) * 480 / kRate);
}

}  // namespace

TEST(SttSegments, NothingOrSilenceGivesNoRegion) {
  EXPECT_TRUE(segment({}).empty());
  // The samples are loud, so only the unusable rate can explain the empty result.
  EXPECT_TRUE(segment(std::vector<float>(16000, 0.5f), 0).empty());
  EXPECT_TRUE(segment(std::vector<float>(16000, 0.5f), -16000).empty());
  EXPECT_TRUE(segment(std::vector<float>(10 * kRate, 0.0f)).empty());
  std::vector<float> silence(480, 0.0f);
  // Digital silence has a floor of -100 dB instead of the minus infinity a plain logarithm gives.
  EXPECT_FLOAT_EQ(frame_energy_db(silence.data(), silence.size()), -100.0f);
}

TEST(SttSegments, SteadySoundIsSplitAtTheEarliestFrameOfEachWindow) {
  // Equal loudness leaves no quietest frame, so the tie goes to the earliest. The 2000 frames are
  // cut at 559 and 1118 (559 * 480 = 268320); the last 882 fit in one region.
  EXPECT_EQ(segment(std::vector<float>(60 * kRate, 0.5f)),
            (Regions{{0, 268320}, {268320, 536640}, {536640, 960000}}));
}

TEST(SttSegments, ToneBurstsSeparatedByLongPausesStayApart) {
  std::vector<float> s;
  for (int i = 0; i < 4; ++i) {
    tone(s, 1.0);
    quiet(s, 2.0);
  }
  // Loud frames are padded by 3200 samples on both sides, kept within the audio. The second tone
  // starts at 48000, giving 44800; it ends at 64000, inside the frame that closes at 64320, giving
  // 67520.
  EXPECT_EQ(segment(s), (Regions{{0, 19520}, {44800, 67520}, {92800, 115520}, {140800, 163520}}));
}

TEST(SttSegments, ShortRunsAreDroppedAndShortPausesJoined) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> pattern;  // (loud, quiet) frames
    std::size_t regions;
  };
  const Case cases[] = {
      {"a run of 6 frames between kept runs is dropped", {{40, 100}, {6, 100}, {40, 100}}, 2},
      {"a run of 7 frames survives", {{40, 100}, {7, 100}, {40, 100}}, 3},
      {"a pause of exactly 50 frames is joined", {{40, 50}, {40, 100}}, 1},
      {"a pause of 51 frames is not", {{40, 51}, {40, 100}}, 2},
      {"a join beyond 933 frames does not happen", {{600, 10}, {400, 100}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> s;
    // Exactly 100 frames, so the pattern starts on a frame boundary and the frame counts in the
    // cases hold.
    quiet(s, 3.0);
    for (auto [loud, gap] : c.pattern) frames(s, loud, gap);
    const auto r = segment(s);
    EXPECT_EQ(r.size(), c.regions);
    // Padding must not make neighbours overlap: a 10-frame pause is 4800 samples, less than two
    // paddings of 3200.
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].first, r[i - 1].second);
  }
}

TEST(SttSegments, RegionsAtTheEdgesAndTooShortFiles) {
  std::vector<float> s;
  tone(s, 1.0);
  quiet(s, 2.0);
  tone(s, 1.0);
  auto r = segment(s);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.front().first, 0u);
  // The tone runs to the last sample, so the padding is cut off at the end of the audio.
  EXPECT_EQ(r.back().second, s.size());
  // Fewer than 7 frames, all equally loud: nothing survives.
  EXPECT_TRUE(segment(std::vector<float>(6 * 480, 0.5f)).empty());
}

TEST(SttSentences, SplitAfterSentenceMarksWithTimesByByteLength) {
  struct Piece {
    const char* text;
    double start, end;
  };
  struct Case {
    const char* text;
    double duration;
    std::vector<Piece> pieces;
  };
  // Each piece gets its share of the trimmed UTF-8 bytes; blanks between pieces don't count. In
  // the first Chinese case 21 of 39 bytes give 3.9 * 21 / 39 = 2.1 s. Each dot of an ellipsis
  // closes a piece of its own.
  const Case cases[] = {
      {"Hello world. How are you?", 4.0, {{"Hello world.", 0, 2}, {"How are you?", 2, 4}}},
      {"今天天气很好。我们出去吧！", 3.9, {{"今天天气很好。", 0, 2.1}, {"我们出去吧！", 2.1, 3.9}}},
      {"OK。好的", 11.0, {{"OK。", 0, 5}, {"好的", 5, 11}}},
      {"a, b, c", 1.0, {{"a, b, c", 0, 1}}},
      {"Wait... what?", 12.0, {{"Wait.", 0, 5}, {".", 5, 6}, {".", 6, 7}, {"what?", 7, 12}}},
      {"  \t\n ", 1.0, {}},
      {"。", 2.0, {{"。", 0, 2}}},
      {"  padded text  ", 3.0, {{"padded text", 0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = split_text_by_punctuation(c.text, c.duration);
    // Must stop here on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(got.size(), c.pieces.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.pieces[i].text);
      EXPECT_NEAR(got[i].start, c.pieces[i].start, 1e-9);
      EXPECT_NEAR(got[i].end, c.pieces[i].end, 1e-9);
      EXPECT_EQ(got[i].position, i);
    }
  }
}
