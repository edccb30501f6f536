/*
 * Turns the speech library's C calls into standard C++ values, so that callers never free a
 * library object created in here. The recogniser, extractor and diariser handles passed in are
 * only borrowed, while results and helper streams made along the way are released before the
 * function returns. What comes back is always a copy, independent of the library's memory. A
 * configuration goes through fill_unset_texts before a recogniser is created from it, and a stream
 * must be decoded before its text is asked for.
 */
#include "app_core/stt/sherpa/library.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace sherpa_api {

std::string check_library_version() {
  const char* version = SherpaOnnxGetVersionStr();
  // A std::string must not be built from a null pointer, so a missing version becomes empty text,
  // which the message shows as "(unknown)".
  std::string have = version ? version : "";
  if (have == kExpectedVersion) return {};
  return "speech library version " + (have.empty() ? std::string("(unknown)") : have) +
         ", expected " + kExpectedVersion;
}

// A null return covers no JSON, malformed JSON, a non-object and a "text" that is absent or not a
// string. An empty string is different: the library answered {"text":""}.
std::unique_ptr<std::string> recognized_text(const OfflineStream* stream) {
  const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
  if (!json) return nullptr;
  std::unique_ptr<std::string> text;
  // With exceptions off, malformed JSON comes back as a discarded value, so control still reaches
  // the call that frees the library's string.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto it = parsed.find("text");
    if (it != parsed.end() && it->is_string()) text = std::make_unique<std::string>(it->get<std::string>());
  }
  SherpaOnnxDestroyOfflineStreamResultJson(json);
  return text;
}

std::vector<float> compute_embedding(const SpeakerEmbeddingExtractor* extractor, int sample_rate,
                                     const float* samples, int count) {
  EmbeddingStream stream(SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor));
  if (!stream) return {};
  SherpaOnnxOnlineStreamAcceptWaveform(stream.get(), sample_rate, samples, count);
  // Marks the end of the audio, so it must follow the samples and precede the readiness check.
  SherpaOnnxOnlineStreamInputFinished(stream.get());
  if (!SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor, stream.get())) return {};
  std::unique_ptr<const float, EmbeddingDeleter> v(
      SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor, stream.get()));
  if (!v) return {};
  const int dim = SherpaOnnxSpeakerEmbeddingExtractorDim(extractor);
  // The values are copied before `v` frees the library's array. A dimension of zero or less gives
  // an empty vector instead of a range that ends before it begins.
  return std::vector<float>(v.get(), v.get() + (dim > 0 ? dim : 0));
}

// No value means the processing itself failed; an empty list means it ran and found no segments.
std::optional<std::vector<Turn>> diarize(const OfflineDiarization* diarizer, const float* samples, int count) {
  std::unique_ptr<const DiarizationResult, DiarizationResultDeleter> result(
      SherpaOnnxOfflineSpeakerDiarizationProcess(diarizer, samples, count));
  if (!result) return std::nullopt;
  const int n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result.get());
  if (n <= 0) return std::vector<Turn>{};
  // The sorted array is released separately from `result` and carries no length of its own, so `n`
  // is its bound.
  std::unique_ptr<const DiarizationSegment, SegmentsDeleter> segments(
      SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result.get()));
  std::vector<Turn> out;
  if (!segments) return out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto& s = segments.get()[i];
    out.push_back(Turn{s.start, s.end, s.speaker});
  }
  return out;
}

}  // namespace sherpa_api

namespace sherpa_api {

// Must run after the caller has set its own fields, because only null pointers change. The literal
// "" lives as long as the program, so nothing has to be kept alive for it. A text field added to
// the configuration needs an entry in this list too.
void fill_unset_texts(OfflineRecognizerConfig& c) {
  auto set = [](const char*& p) {
    if (!p) p = "";
  };
  auto& m = c.model;
  // The list holds addresses of the pointers, so `set` writes into `c` itself. In a Whisper job
  // sense_voice.model goes from null to "", while whisper.encoder keeps its path.
  for (const char** p : {&m.transducer.encoder, &m.transducer.decoder, &m.transducer.joiner,
                         &m.paraformer.model, &m.nemo_ctc.model, &m.whisper.encoder,
                         &m.whisper.decoder, &m.whisper.language, &m.whisper.task, &m.tdnn.model,
                         &m.tokens, &m.provider, &m.model_type, &m.modeling_unit, &m.bpe_vocab,
                         &m.telespeech_ctc, &m.sense_voice.model, &m.sense_voice.language,
                         &m.moonshine.preprocessor, &m.moonshine.encoder,
                         &m.moonshine.uncached_decoder, &m.moonshine.cached_decoder,
                         &m.moonshine.merged_decoder, &m.fire_red_asr.encoder,
                         &m.fire_red_asr.decoder, &m.dolphin.model, &m.zipformer_ctc.model,
                         &m.canary.encoder, &m.canary.decoder, &m.canary.source_language,
                         &m.canary.target_language, &m.wenet_ctc.model, &m.omnilingual.model,
                         &m.medasr.model, &m.funasr_nano.encoder_adaptor, &m.funasr_nano.llm,
                         &m.funasr_nano.embedding, &m.funasr_nano.tokenizer,
                         &m.funasr_nano.system_prompt, &m.funasr_nano.user_prompt,
                         &m.funasr_nano.language, &m.funasr_nano.hotwords,
                         &m.fire_red_asr_ctc.model, &m.qwen3_asr.conv_frontend,
                         &m.qwen3_asr.encoder, &m.qwen3_asr.decoder, &m.qwen3_asr.tokenizer,
                         &m.qwen3_asr.hotwords, &m.cohere_transcribe.encoder,
                         &m.cohere_transcribe.decoder, &m.cohere_transcribe.tokenizer,
                         &c.lm.model, &c.decoding_method, &c.hotwords_file, &c.rule_fsts,
                         &c.rule_fars, &c.homophones.dict_dir, &c.homophones.lexicon,
                         &c.homophones.rule_fsts})
    set(*p);
}

}  // namespace sherpa_api
