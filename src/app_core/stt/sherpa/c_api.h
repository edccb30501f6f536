// Our declarations of the parts of the sherpa-onnx C interface we call, for
// the library version below (the shared library ships without headers).
//
// Every struct mirrors the library's layout field by field on x86-64: a
// field added, dropped or moved upstream silently corrupts every call, so
// `tests/app_core/stt/sherpa_api_test.cpp` pins the size and the offset of
// every field, and `check_library_version()` refuses any other library.
//
// Plain data with zero meaning "the library's default" for numbers; every
// text must be a valid C string (an empty "" where unused, never null).
// Only the recognition worker and the diarisation worker include this file.
#pragma once

#include <cstdint>

namespace sherpa_api {

inline constexpr const char* kExpectedVersion = "1.13.8";

struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

// ---- offline (whole-utterance) model families ----
struct TransducerModel { const char* encoder; const char* decoder; const char* joiner; };
struct SingleFileModel { const char* model; };
struct WhisperModel {
  const char* encoder;
  const char* decoder;
  const char* language;  // "" lets the model detect it
  const char* task;      // "transcribe" or "translate"
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};
struct SenseVoiceModel {
  const char* model;
  const char* language;  // auto, zh, en, ja, ko, yue
  std::int32_t use_itn;
};
struct MoonshineModel {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
struct EncoderDecoderModel { const char* encoder; const char* decoder; };
struct CanaryModel {
  const char* encoder;
  const char* decoder;
  const char* source_language;
  const char* target_language;
  std::int32_t use_punctuation;
};
struct FunAsrNanoModel {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};
struct Qwen3AsrModel {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;  // a folder
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};
struct CohereTranscribeModel {
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  std::int32_t use_punctuation;
  std::int32_t use_itn;
};

struct OfflineModelConfig {
  TransducerModel transducer;
  SingleFileModel paraformer;
  SingleFileModel nemo_ctc;
  WhisperModel whisper;
  SingleFileModel tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SenseVoiceModel sense_voice;
  MoonshineModel moonshine;
  EncoderDecoderModel fire_red_asr;
  SingleFileModel dolphin;
  SingleFileModel zipformer_ctc;
  CanaryModel canary;
  SingleFileModel wenet_ctc;
  SingleFileModel omnilingual;
  SingleFileModel medasr;
  FunAsrNanoModel funasr_nano;
  SingleFileModel fire_red_asr_ctc;
  Qwen3AsrModel qwen3_asr;
  CohereTranscribeModel cohere_transcribe;
};

struct LanguageModelConfig {
  const char* model;
  float scale;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct OfflineRecognizerConfig {
  FeatureConfig features;
  OfflineModelConfig model;
  LanguageModelConfig lm;
  const char* decoding_method;  // "greedy_search" or "modified_beam_search"
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig homophones;
};

// A WAV file read by the library: mono samples in [-1, 1].
struct Wave {
  const float* samples;
  std::int32_t sample_rate;
  std::int32_t num_samples;
};

// ---- speaker embeddings and diarisation ----
struct SpeakerEmbeddingConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct PyannoteSegmentationModel {
  const char* model;
  float window_shift_ratio;  // 0: the library's default
};

struct SpeakerSegmentationConfig {
  PyannoteSegmentationModel pyannote;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct FastClusteringConfig {
  std::int32_t num_clusters;  // > 0: exactly this many speakers
  float threshold;            // used when num_clusters <= 0
  std::int32_t compute_confidence;
};

struct OfflineDiarizationConfig {
  SpeakerSegmentationConfig segmentation;
  SpeakerEmbeddingConfig embedding;
  FastClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};

struct DiarizationSegment {
  float start;
  float end;
  std::int32_t speaker;
  float confidence;
};

// Opaque handles.
struct OfflineRecognizer;
struct OfflineStream;
struct OnlineStream;
struct SpeakerEmbeddingExtractor;
struct OfflineDiarization;
struct DiarizationResult;

}  // namespace sherpa_api

extern "C" {
const char* SherpaOnnxGetVersionStr();

const sherpa_api::OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const sherpa_api::OfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const sherpa_api::OfflineRecognizer* recognizer);
const sherpa_api::OfflineStream* SherpaOnnxCreateOfflineStream(
    const sherpa_api::OfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const sherpa_api::OfflineStream* stream);
void SherpaOnnxOfflineStreamSetOption(const sherpa_api::OfflineStream* stream, const char* key,
                                      const char* value);
void SherpaOnnxAcceptWaveformOffline(const sherpa_api::OfflineStream* stream,
                                     std::int32_t sample_rate, const float* samples,
                                     std::int32_t n);
void SherpaOnnxDecodeOfflineStream(const sherpa_api::OfflineRecognizer* recognizer,
                                   const sherpa_api::OfflineStream* stream);
// A JSON object whose "text" is the recognised text; freed with the call below.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const sherpa_api::OfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

const sherpa_api::Wave* SherpaOnnxReadWave(const char* filename);
void SherpaOnnxFreeWave(const sherpa_api::Wave* wave);

const sherpa_api::SpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const sherpa_api::SpeakerEmbeddingConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const sherpa_api::SpeakerEmbeddingExtractor* p);
std::int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const sherpa_api::SpeakerEmbeddingExtractor* p);
const sherpa_api::OnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const sherpa_api::SpeakerEmbeddingExtractor* p);
std::int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const sherpa_api::SpeakerEmbeddingExtractor* p,
                                                       const sherpa_api::OnlineStream* s);
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(
    const sherpa_api::SpeakerEmbeddingExtractor* p, const sherpa_api::OnlineStream* s);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* v);
void SherpaOnnxOnlineStreamAcceptWaveform(const sherpa_api::OnlineStream* stream,
                                          std::int32_t sample_rate, const float* samples,
                                          std::int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const sherpa_api::OnlineStream* stream);
void SherpaOnnxDestroyOnlineStream(const sherpa_api::OnlineStream* stream);

const sherpa_api::OfflineDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const sherpa_api::OfflineDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(const sherpa_api::OfflineDiarization* sd);
std::int32_t SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(const sherpa_api::OfflineDiarization* sd);
const sherpa_api::DiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcess(
    const sherpa_api::OfflineDiarization* sd, const float* samples, std::int32_t n);
std::int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(
    const sherpa_api::DiarizationResult* r);
const sherpa_api::DiarizationSegment* SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const sherpa_api::DiarizationResult* r);
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(const sherpa_api::DiarizationSegment* s);
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(const sherpa_api::DiarizationResult* r);
}
