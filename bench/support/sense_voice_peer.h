// The peer of the transcription benchmarks: a SenseVoice recognizer made
// straight through the library's C interface, as a program using the
// library directly would make it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "app_core/stt/sherpa/library.h"

namespace bench_support {

inline sherpa_api::Recognizer sense_voice_recognizer(const std::string& tokens, const std::string& model,
                                                     std::int32_t threads, const char* language) {
  sherpa_api::OfflineRecognizerConfig c;
  std::memset(&c, 0, sizeof c);
  c.features = {16000, 80};
  c.decoding_method = "greedy_search";
  c.model.num_threads = threads;
  c.model.provider = "cpu";
  c.model.tokens = tokens.c_str();
  c.model.sense_voice.model = model.c_str();
  c.model.sense_voice.language = language;
  c.model.sense_voice.use_itn = 1;
  sherpa_api::fill_unset_texts(c);
  return sherpa_api::Recognizer(SherpaOnnxCreateOfflineRecognizer(&c));
}

}  // namespace bench_support
