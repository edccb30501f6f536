// The speech-model catalogue and its language rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_core/stt/audio.h"
#include "app_core/stt/catalogue.h"
#include "app_core/stt/engine.h"

using namespace app_core::stt;

TEST(SttCatalogue, RowsInListingOrderWithTheirDerivedNames) {
  // The stem and the prefix can't be derived from the id: whisper-large-v3-turbo has a stem ending
  // in "whisper-turbo" and the prefix "turbo". In the Whisper rows the prefix is what follows
  // "sherpa-onnx-whisper-" in the stem, and the int8 flag is true just where the stem contains
  // "int8".
  struct Row {
    const char* id;
    const char* family;
    std::uint64_t bytes;
    const char* stem;
    const char* whisper_prefix;
    bool int8;
  };
  const Row rows[] = {
      {"sensevoice-small", "sensevoice", 163002883, "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17", nullptr, true},
      {"sensevoice-small-fp32", "sensevoice", 1047870769, "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", nullptr, false},
      {"whisper-tiny", "whisper", 116204861, "sherpa-onnx-whisper-tiny", "tiny", false},
      {"whisper-base", "whisper", 207557382, "sherpa-onnx-whisper-base", "base", false},
      {"whisper-small", "whisper", 639387718, "sherpa-onnx-whisper-small", "small", false},
      {"whisper-medium", "whisper", 1931372882, "sherpa-onnx-whisper-medium", "medium", false},
      {"whisper-large-v3", "whisper", 1068482488, "sherpa-onnx-whisper-large-v3", "large-v3", false},
      {"whisper-large-v3-turbo", "whisper", 563790207, "sherpa-onnx-whisper-turbo", "turbo", false},
      {"whisper-distil-large-v3", "whisper", 529350808, "sherpa-onnx-whisper-distil-large-v3", "distil-large-v3", false},
      {"whisper-tibetan-small", "whisper", 295194954, "sherpa-onnx-whisper-tibetan-small", "tibetan-small", false},
      {"qwen3-asr-0.6b", "qwen3-asr", 878702423, "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", nullptr, true},
  };
  auto all = stt_catalogue();
  // The loop uses one index for both tables, so a different count has to stop the test here.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(all[i].id, rows[i].id);
    EXPECT_EQ(all[i].family, rows[i].family);
    EXPECT_EQ(all[i].bytes, rows[i].bytes);
    EXPECT_EQ(archive_stem(all[i]), rows[i].stem);
    // A null prefix marks a family without one; whisper_prefix is not called for those rows.
    if (rows[i].whisper_prefix) {
      EXPECT_EQ(whisper_prefix(all[i]), rows[i].whisper_prefix);
    }
    EXPECT_EQ(is_int8_archive(all[i]), rows[i].int8);
  }
  // The label is a text of its own and not the byte count formatted: 163002883 bytes would come to
  // about 163 MB, not 228. Changing one does not update the other.
  EXPECT_EQ(find_stt_model("sensevoice-small")->size_label, "~228 MB");
  EXPECT_EQ(find_stt_model("whisper-large-v3")->size_label, "~3.1 GB");
  EXPECT_EQ(find_stt_model("whisper-tibetan-small")->label, "藏语 Whisper Small");
}

TEST(SttCatalogue, LookupIsExact) {
  // No case folding, trimming or matching by prefix. A miss is a null pointer, so a caller has to
  // check it before use.
  for (const char* id : {"Whisper-Small", " whisper-small", "whisper-small ", "", "whisper"})
    EXPECT_EQ(find_stt_model(id), nullptr) << id;
  EXPECT_NE(find_stt_model("whisper-small"), nullptr);
}

TEST(SttCatalogue, DefaultModelAndNormalisedLanguage) {
  struct Case {
    const char* language;
    const char* model;
    std::optional<std::string> normalized;
  };
  // The empty string and lowercase "auto" mean no language; "AUTO" is passed on as if it were one.
  // Just the listed Chinese forms are folded to "zh" and get SenseVoice: zh-TW is folded, while
  // zh-CN and zh-HK stay as they are and get Whisper.
  const Case cases[] = {
      {"", "whisper-small", std::nullopt},         {"auto", "whisper-small", std::nullopt},
      {"AUTO", "whisper-small", "AUTO"},           {"Auto", "whisper-small", "Auto"},
      {"zh", "sensevoice-small", "zh"},            {"zh-Hans", "sensevoice-small", "zh"},
      {"zh-Hant", "sensevoice-small", "zh"},       {"zh-TW", "sensevoice-small", "zh"},
      {"zh-CN", "whisper-small", "zh-CN"},         {"zh-HK", "whisper-small", "zh-HK"},
      {"ja", "sensevoice-small", "ja"},            {"ko", "sensevoice-small", "ko"},
      {"yue", "sensevoice-small", "yue"},          {"en", "whisper-small", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(default_stt_model(c.language), c.model);
    EXPECT_EQ(normalize_stt_language(c.language), c.normalized);
  }
}

TEST(SttCatalogue, OnlyLanguagesTheModelKnowsReachTheLibrary) {
  struct Case {
    const char* model;
    const char* language;
    std::optional<std::string> given;
  };
  // This step is more lenient than the normalisation: case is ignored and the part after the
  // hyphen dropped, so "EN-us" gives "en" and zh-CN gives "zh". What an unknown language becomes
  // depends on the model: no value for Whisper, the word "auto" for SenseVoice. The Tibetan model
  // gets "bo" whatever was asked, and Qwen3 gets no value even for "en".
  const Case cases[] = {
      {"whisper-small", "", std::nullopt},
      {"whisper-small", "auto", std::nullopt},
      {"whisper-small", "zh-Hant", "zh"},
      {"whisper-small", "zh-CN", "zh"},
      {"whisper-small", "EN-us", "en"},
      {"whisper-small", "yue", "yue"},
      {"whisper-small", "xx-YY", std::nullopt},  // unknown: the model detects it
      {"whisper-small", "klingon", std::nullopt},
      {"whisper-small", "AUTO", std::nullopt},
      {"whisper-tibetan-small", "en", "bo"},
      {"whisper-tibetan-small", "", "bo"},
      {"sensevoice-small", "", "auto"},
      {"sensevoice-small", "zh-TW", "zh"},
      {"sensevoice-small", "zh-CN", "zh"},
      {"sensevoice-small", "yue", "yue"},
      {"sensevoice-small", "fr", "auto"},
      {"qwen3-asr-0.6b", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " / " + c.language);
    // The lookup is dereferenced unchecked, so each model named in the table has to exist in the
    // catalogue.
    EXPECT_EQ(recognizer_language(*find_stt_model(c.model), c.language), c.given);
  }
}

TEST(SttCatalogue, ProviderAndThreadCount) {
  // The name is trimmed and lowercased. Null, blank and a byte that is not valid UTF-8 all fall
  // back to "cpu", so a bad setting does not stop recognition.
  EXPECT_EQ(sherpa_provider_from(nullptr), "cpu");
  EXPECT_EQ(sherpa_provider_from("   "), "cpu");
  EXPECT_EQ(sherpa_provider_from(" CUDA "), "cuda");
  EXPECT_EQ(sherpa_provider_from("\xff"), "cpu");
  EXPECT_EQ(sherpa_provider_from("CoreML"), "coreml");
  // The count is capped at 4 and smaller values pass through. 0, which the standard library
  // returns when it can't tell the number of cores, becomes 2 instead of a recogniser without
  // threads.
  EXPECT_EQ(recognizer_thread_count_for(16), 4);
  EXPECT_EQ(recognizer_thread_count_for(3), 3);
  EXPECT_EQ(recognizer_thread_count_for(1), 1);
  EXPECT_EQ(recognizer_thread_count_for(0), 2);
}
