// Our declarations of the speech library's C interface against the library
// itself: its version, and the size and field offsets of every struct we
// hand it (x86-64 layout of the pinned version, field by field).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "app_core/stt/sherpa/c_api.h"
#include "app_core/stt/sherpa/library.h"

using namespace sherpa_api;

// The expected numbers in the layout table hold for one library version. If this test fails along
// with the table, look at the version first: the offsets may be right for the release they were
// taken from and wrong for the one that was loaded.
TEST(SherpaApi, TheLoadedLibraryIsThePinnedVersion) {
  // Asks the loaded library itself, so it is the version found at run time that counts, not the
  // one the header was written for. The conversion to std::string compares the characters and not
  // the pointers.
  EXPECT_EQ(std::string(SherpaOnnxGetVersionStr()), kExpectedVersion);
  // The check reports through its text: empty means that the versions agree.
  EXPECT_EQ(check_library_version(), "");
}

// One row of the table: a size or an offset in bytes, as our header gives it and as the library
// needs it.
struct Layout {
  // Printed when the row fails; the two numbers alone would not say which struct or field is
  // meant.
  const char* what;
  // Comes from sizeof or offsetof on our own declarations, so it follows any edit to the header.
  std::size_t actual;
  // Written as a literal on purpose: deriving it from the same declarations would make the
  // comparison always true. The values assume 8-byte pointers.
  std::size_t expected;
};

// The library reads these structs by offset, and neither the compiler nor the linker can see that
// the two sides disagree. With one field out of place, the library would take other bytes for a
// pointer or a number. A matching size alone proves little, because a field can move or slip into
// padding without changing it, so many fields have rows of their own.
TEST(SherpaApi, StructSizesAndOffsetsMatchTheLibrary) {
  // The rows support each other. In OfflineModelConfig, whisper starts at 40 and takes 48 bytes,
  // so tdnn must start at 88; cohere_transcribe starts at 472 and takes 32, which gives the full
  // 504. Placed at 8 in OfflineRecognizerConfig, that struct ends at 512, where lm begins. A
  // nested struct that grows therefore shifts the rows after it, and the first failing row is the
  // best place to start. Sizes also include tail padding: OfflineDiarizationConfig has its last
  // listed field at 72 but takes 80, a multiple of the 8-byte pointer alignment.
  const Layout table[] = {
      {"FeatureConfig", sizeof(FeatureConfig), 8},
      {"TransducerModel", sizeof(TransducerModel), 24},
      {"WhisperModel", sizeof(WhisperModel), 48},
      {"WhisperModel.language", offsetof(WhisperModel, language), 16},
      {"WhisperModel.task", offsetof(WhisperModel, task), 24},
      {"WhisperModel.tail_paddings", offsetof(WhisperModel, tail_paddings), 32},
      {"WhisperModel.enable_segment_timestamps", offsetof(WhisperModel, enable_segment_timestamps), 40},
      {"SenseVoiceModel", sizeof(SenseVoiceModel), 24},
      {"SenseVoiceModel.use_itn", offsetof(SenseVoiceModel, use_itn), 16},
      {"MoonshineModel", sizeof(MoonshineModel), 40},
      {"CanaryModel", sizeof(CanaryModel), 40},
      {"FunAsrNanoModel", sizeof(FunAsrNanoModel), 88},
      {"FunAsrNanoModel.max_new_tokens", offsetof(FunAsrNanoModel, max_new_tokens), 48},
      {"FunAsrNanoModel.language", offsetof(FunAsrNanoModel, language), 64},
      {"FunAsrNanoModel.itn", offsetof(FunAsrNanoModel, itn), 72},
      {"FunAsrNanoModel.hotwords", offsetof(FunAsrNanoModel, hotwords), 80},
      {"Qwen3AsrModel", sizeof(Qwen3AsrModel), 64},
      {"Qwen3AsrModel.max_total_len", offsetof(Qwen3AsrModel, max_total_len), 32},
      {"Qwen3AsrModel.seed", offsetof(Qwen3AsrModel, seed), 48},
      {"Qwen3AsrModel.hotwords", offsetof(Qwen3AsrModel, hotwords), 56},
      {"CohereTranscribeModel", sizeof(CohereTranscribeModel), 32},
      {"OfflineModelConfig", sizeof(OfflineModelConfig), 504},
      {"OfflineModelConfig.paraformer", offsetof(OfflineModelConfig, paraformer), 24},
      {"OfflineModelConfig.nemo_ctc", offsetof(OfflineModelConfig, nemo_ctc), 32},
      {"OfflineModelConfig.whisper", offsetof(OfflineModelConfig, whisper), 40},
      {"OfflineModelConfig.tdnn", offsetof(OfflineModelConfig, tdnn), 88},
      {"OfflineModelConfig.tokens", offsetof(OfflineModelConfig, tokens), 96},
      {"OfflineModelConfig.num_threads", offsetof(OfflineModelConfig, num_threads), 104},
      {"OfflineModelConfig.debug", offsetof(OfflineModelConfig, debug), 108},
      {"OfflineModelConfig.provider", offsetof(OfflineModelConfig, provider), 112},
      {"OfflineModelConfig.model_type", offsetof(OfflineModelConfig, model_type), 120},
      {"OfflineModelConfig.modeling_unit", offsetof(OfflineModelConfig, modeling_unit), 128},
      {"OfflineModelConfig.bpe_vocab", offsetof(OfflineModelConfig, bpe_vocab), 136},
      {"OfflineModelConfig.telespeech_ctc", offsetof(OfflineModelConfig, telespeech_ctc), 144},
      {"OfflineModelConfig.sense_voice", offsetof(OfflineModelConfig, sense_voice), 152},
      {"OfflineModelConfig.moonshine", offsetof(OfflineModelConfig, moonshine), 176},
      {"OfflineModelConfig.fire_red_asr", offsetof(OfflineModelConfig, fire_red_asr), 216},
      {"OfflineModelConfig.dolphin", offsetof(OfflineModelConfig, dolphin), 232},
      {"OfflineModelConfig.zipformer_ctc", offsetof(OfflineModelConfig, zipformer_ctc), 240},
      {"OfflineModelConfig.canary", offsetof(OfflineModelConfig, canary), 248},
      {"OfflineModelConfig.wenet_ctc", offsetof(OfflineModelConfig, wenet_ctc), 288},
      {"OfflineModelConfig.omnilingual", offsetof(OfflineModelConfig, omnilingual), 296},
      {"OfflineModelConfig.medasr", offsetof(OfflineModelConfig, medasr), 304},
      {"OfflineModelConfig.funasr_nano", offsetof(OfflineModelConfig, funasr_nano), 312},
      {"OfflineModelConfig.fire_red_asr_ctc", offsetof(OfflineModelConfig, fire_red_asr_ctc), 400},
      {"OfflineModelConfig.qwen3_asr", offsetof(OfflineModelConfig, qwen3_asr), 408},
      {"OfflineModelConfig.cohere_transcribe", offsetof(OfflineModelConfig, cohere_transcribe), 472},
      {"OfflineRecognizerConfig", sizeof(OfflineRecognizerConfig), 608},
      {"OfflineRecognizerConfig.model", offsetof(OfflineRecognizerConfig, model), 8},
      {"OfflineRecognizerConfig.lm", offsetof(OfflineRecognizerConfig, lm), 512},
      {"OfflineRecognizerConfig.decoding_method", offsetof(OfflineRecognizerConfig, decoding_method), 528},
      {"OfflineRecognizerConfig.max_active_paths", offsetof(OfflineRecognizerConfig, max_active_paths), 536},
      {"OfflineRecognizerConfig.hotwords_file", offsetof(OfflineRecognizerConfig, hotwords_file), 544},
      {"OfflineRecognizerConfig.hotwords_score", offsetof(OfflineRecognizerConfig, hotwords_score), 552},
      {"OfflineRecognizerConfig.rule_fsts", offsetof(OfflineRecognizerConfig, rule_fsts), 560},
      {"OfflineRecognizerConfig.rule_fars", offsetof(OfflineRecognizerConfig, rule_fars), 568},
      {"OfflineRecognizerConfig.blank_penalty", offsetof(OfflineRecognizerConfig, blank_penalty), 576},
      {"OfflineRecognizerConfig.homophones", offsetof(OfflineRecognizerConfig, homophones), 584},
      {"Wave", sizeof(Wave), 16},
      {"Wave.sample_rate", offsetof(Wave, sample_rate), 8},
      {"Wave.num_samples", offsetof(Wave, num_samples), 12},
      {"SpeakerEmbeddingConfig", sizeof(SpeakerEmbeddingConfig), 24},
      {"SpeakerEmbeddingConfig.provider", offsetof(SpeakerEmbeddingConfig, provider), 16},
      {"PyannoteSegmentationModel", sizeof(PyannoteSegmentationModel), 16},
      {"PyannoteSegmentationModel.window_shift_ratio", offsetof(PyannoteSegmentationModel, window_shift_ratio), 8},
      {"SpeakerSegmentationConfig", sizeof(SpeakerSegmentationConfig), 32},
      {"SpeakerSegmentationConfig.provider", offsetof(SpeakerSegmentationConfig, provider), 24},
      {"FastClusteringConfig", sizeof(FastClusteringConfig), 12},
      {"FastClusteringConfig.compute_confidence", offsetof(FastClusteringConfig, compute_confidence), 8},
      {"OfflineDiarizationConfig", sizeof(OfflineDiarizationConfig), 80},
      {"OfflineDiarizationConfig.embedding", offsetof(OfflineDiarizationConfig, embedding), 32},
      {"OfflineDiarizationConfig.clustering", offsetof(OfflineDiarizationConfig, clustering), 56},
      {"OfflineDiarizationConfig.min_duration_on", offsetof(OfflineDiarizationConfig, min_duration_on), 68},
      {"OfflineDiarizationConfig.min_duration_off", offsetof(OfflineDiarizationConfig, min_duration_off), 72},
      {"DiarizationSegment", sizeof(DiarizationSegment), 16},
      {"DiarizationSegment.speaker", offsetof(DiarizationSegment, speaker), 8},
      {"DiarizationSegment.confidence", offsetof(DiarizationSegment, confidence), 12},
  };
  // EXPECT and not ASSERT, so one run lists all the rows that differ and shows where a shift
  // begins.
  for (const auto& row : table) EXPECT_EQ(row.actual, row.expected) << row.what;
}

TEST(SherpaApi, EveryUnsetTextOfARecognizerConfigBecomesEmpty) {
  // The empty braces set the pointers to null and the numbers to zero, the state in which callers'
  // unset texts reach the fill.
  OfflineRecognizerConfig c{};
  c.model.tokens = "tokens.txt";
  // Must run after the caller's own texts are set, since it fills only what is still null at that
  // moment.
  fill_unset_texts(c);
  // A text that was already set has to survive the fill.
  EXPECT_STREQ(c.model.tokens, "tokens.txt");
  // Samples from the nested model structs, the homophone settings and the top level, so the fill
  // must reach each depth. EXPECT_STREQ treats null and an empty string as different, so a pointer
  // left null fails here and isn't taken for empty. A new text field is checked only once it is
  // added to this list.
  for (const char* p : {c.model.whisper.language, c.model.qwen3_asr.tokenizer, c.model.cohere_transcribe.tokenizer,
                        c.homophones.rule_fsts, c.decoding_method, c.model.funasr_nano.hotwords})
    EXPECT_STREQ(p, "");
}
