// Tiny speech models and audio for the tests that run the real library.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace stt_test {

// A SenseVoice-shaped model in `folder` that recognises every long enough
// stretch of audio as `words` joined by blanks.
inline bool make_sense_voice_model(const std::filesystem::path& folder, const std::vector<std::string>& words,
                                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", VELMORA_TEST_STT_FIXTURES "/make_sense_voice_model.py",
                                folder.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), words.begin(), words.end());
  auto run = platform::run_captured(argv, {}, std::chrono::seconds(60));
  return run && run->status.success();
}

// `bursts` seconds-long 440 Hz tones at 16 kHz, each followed by `gap` s of
// near-silence.
inline std::vector<float> tone_bursts(int bursts, double tone = 1.0, double gap = 2.0) {
  std::vector<float> s;
  for (int b = 0; b < bursts; ++b) {
    for (int i = 0; i < static_cast<int>(tone * 16000); ++i)
      s.push_back(0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000.0)));
    s.insert(s.end(), static_cast<std::size_t>(gap * 16000), 0.0001f);
  }
  return s;
}

inline void use_test_worker() { ::setenv("VELMORA_SHERPA_WORKER", VELMORA_TEST_SHERPA_WORKER, 1); }

}  // namespace stt_test
