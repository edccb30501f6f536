// RAII owners of the speech library's objects and the version check. Used
// only inside the worker process (see worker.cpp), never by the application.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_core/stt/sherpa/c_api.h"

namespace sherpa_api {

// Empty when the loaded library is the version our declarations describe;
// otherwise "speech library version X, expected Y".
std::string check_library_version();

struct RecognizerDeleter {
  void operator()(const OfflineRecognizer* p) const { SherpaOnnxDestroyOfflineRecognizer(p); }
};
struct OfflineStreamDeleter {
  void operator()(const OfflineStream* p) const { SherpaOnnxDestroyOfflineStream(p); }
};
struct OnlineStreamDeleter {
  void operator()(const OnlineStream* p) const { SherpaOnnxDestroyOnlineStream(p); }
};
struct ExtractorDeleter {
  void operator()(const SpeakerEmbeddingExtractor* p) const {
    SherpaOnnxDestroySpeakerEmbeddingExtractor(p);
  }
};
struct DiarizationDeleter {
  void operator()(const OfflineDiarization* p) const { SherpaOnnxDestroyOfflineSpeakerDiarization(p); }
};
struct DiarizationResultDeleter {
  void operator()(const DiarizationResult* p) const {
    SherpaOnnxOfflineSpeakerDiarizationDestroyResult(p);
  }
};
struct SegmentsDeleter {
  void operator()(const DiarizationSegment* p) const {
    SherpaOnnxOfflineSpeakerDiarizationDestroySegment(p);
  }
};
struct WaveDeleter {
  void operator()(const Wave* p) const { SherpaOnnxFreeWave(p); }
};
struct EmbeddingDeleter {
  void operator()(const float* p) const { SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(p); }
};

using Recognizer = std::unique_ptr<const OfflineRecognizer, RecognizerDeleter>;
using RecognizerStream = std::unique_ptr<const OfflineStream, OfflineStreamDeleter>;
using EmbeddingStream = std::unique_ptr<const OnlineStream, OnlineStreamDeleter>;
using EmbeddingExtractor = std::unique_ptr<const SpeakerEmbeddingExtractor, ExtractorDeleter>;
using Diarizer = std::unique_ptr<const OfflineDiarization, DiarizationDeleter>;
using WaveFile = std::unique_ptr<const Wave, WaveDeleter>;

// The text of one decoded stream; none when the library gives no result.
std::unique_ptr<std::string> recognized_text(const OfflineStream* stream);

// The embedding of `samples`, or an empty vector when the audio is too short.
std::vector<float> compute_embedding(const SpeakerEmbeddingExtractor* extractor, int sample_rate,
                                     const float* samples, int count);

struct Turn {
  float start = 0;
  float end = 0;
  int speaker = 0;
};
// Speaker turns sorted by start time; none when the library gives no result.
std::optional<std::vector<Turn>> diarize(const OfflineDiarization* diarizer, const float* samples, int count);

}  // namespace sherpa_api

namespace sherpa_api {
// Points every text field still null at "" (the library reads them all).
void fill_unset_texts(OfflineRecognizerConfig& c);
}  // namespace sherpa_api
