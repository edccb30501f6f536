/*
 * Holds the fixed table of speech models and answers questions about it by plain string work, with
 * no state kept between calls. Archive names are parsed for a stem, a prefix and an int8 mark, so
 * those results follow from the table's text. For the language a recognizer is given, the request
 * is first normalized, then reduced to its primary subtag where needed and checked against the
 * list of the model's family.
 */
#include "app_core/stt/catalogue.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace app_core::stt {

namespace {

// The ids returned by default_stt_model and the one tested in recognizer_language must stay in
// step with these rows. Changing an archive name also changes what archive_stem, whisper_prefix
// and is_int8_archive give for that row.
constexpr std::array<SttModelSpec, 11> kCatalogue{{
    {"sensevoice-small", "SenseVoice Small", "~228 MB", "sensevoice",
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2", "", 163002883},
    {"sensevoice-small-fp32", "SenseVoice Small (FP32)", "~1.0 GB", "sensevoice",
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17.tar.bz2", "", 1047870769},
    {"whisper-tiny", "Whisper Tiny", "~64 MB", "whisper", "sherpa-onnx-whisper-tiny.tar.bz2", "",
     116204861},
    {"whisper-base", "Whisper Base", "~136 MB", "whisper", "sherpa-onnx-whisper-base.tar.bz2", "",
     207557382},
    {"whisper-small", "Whisper Small", "~510 MB", "whisper", "sherpa-onnx-whisper-small.tar.bz2", "",
     639387718},
    {"whisper-medium", "Whisper Medium", "~1.5 GB", "whisper", "sherpa-onnx-whisper-medium.tar.bz2",
     "", 1931372882},
    {"whisper-large-v3", "Whisper Large V3", "~3.1 GB", "whisper",
     "sherpa-onnx-whisper-large-v3.tar.bz2", "", 1068482488},
    {"whisper-large-v3-turbo", "Whisper Large V3 Turbo", "~824 MB", "whisper",
     "sherpa-onnx-whisper-turbo.tar.bz2", "", 563790207},
    {"whisper-distil-large-v3", "Distil-Whisper Large V3", "~1.5 GB", "whisper",
     "sherpa-onnx-whisper-distil-large-v3.tar.bz2", "", 529350808},
    {"whisper-tibetan-small", "藏语 Whisper Small", "~282 MB", "whisper",
     "sherpa-onnx-whisper-tibetan-small.tar.bz2", "", 295194954},
    {"qwen3-asr-0.6b", "Qwen3-ASR 0.6B", "~879 MB", "qwen3-asr",
     "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2", "", 878702423},
}};

// The languages of the multilingual Whisper models.
constexpr std::array<std::string_view, 100> kWhisperLanguages{
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

constexpr std::array<std::string_view, 6> kSenseVoiceLanguages{"auto", "zh", "en", "ja", "ko", "yue"};

// Strips repeated endings too: "a.tar.bz2.tar.bz2" gives "a". The suffix must not be empty, or the
// loop would never end. The size test comes first because the subtraction would wrap around for a
// shorter text.
std::string_view strip_suffix_all(std::string_view s, std::string_view suffix) {
  while (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix)
    s.remove_suffix(suffix.size());
  return s;
}
// No size test is needed here, since substr just returns less for a short text. An empty prefix
// would loop forever.
std::string_view strip_prefix_all(std::string_view s, std::string_view prefix) {
  while (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

// The primary subtag in lower case: "zh-CN" and "ZH_cn" give "zh".
std::string primary_subtag(std::string_view tag) {
  std::string out;
  for (char c : tag) {
    if (c == '-' || c == '_') break;
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // can hold.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::span<const SttModelSpec> stt_catalogue() { return kCatalogue; }

// The pointer leads into the static table, so it stays valid for the whole run and must not be
// freed; an unknown id gives null.
const SttModelSpec* find_stt_model(std::string_view id) {
  for (const auto& row : kCatalogue)
    if (row.id == id) return &row;
  return nullptr;
}

std::string_view default_stt_model(std::string_view language) {
  // Tags are compared whole and by case, so one outside this list, such as "en" or an empty text,
  // gets the Whisper model.
  for (std::string_view l : {"zh", "zh-Hans", "zh-Hant", "zh-TW", "ja", "ko", "yue"})
    if (language == l) return "sensevoice-small";
  return "whisper-small";
}

// No value means automatic detection. Tags other than the three Chinese ones pass through
// unchanged, region and case included, which is why recognizer_language still cuts them down.
std::optional<std::string> normalize_stt_language(std::string_view language) {
  if (language.empty() || language == "auto") return std::nullopt;
  if (language == "zh-TW" || language == "zh-Hans" || language == "zh-Hant") return "zh";
  return std::string(language);
}

std::string archive_stem(const SttModelSpec& spec) {
  return std::string(strip_suffix_all(spec.archive, ".tar.bz2"));
}

// Taken from the archive and not from the id, because the two can differ: "whisper-large-v3-turbo"
// has the archive "sherpa-onnx-whisper-turbo.tar.bz2" and gives "turbo". An archive without the
// Whisper prefix loses only its ending.
std::string whisper_prefix(const SttModelSpec& spec) {
  return std::string(strip_suffix_all(strip_prefix_all(spec.archive, "sherpa-onnx-whisper-"), ".tar.bz2"));
}

bool is_int8_archive(const SttModelSpec& spec) {
  return spec.archive.find("-int8-") != std::string_view::npos;
}

std::optional<std::string> recognizer_language(const SttModelSpec& spec, std::string_view language) {
  auto normalized = normalize_stt_language(language);
  // This family gets a value in every case: "en-US" is not listed, so its subtag "en" is used,
  // while "fr" falls back to "auto".
  if (spec.family == "sensevoice") {
    if (!normalized) return "auto";
    if (contains(kSenseVoiceLanguages, *normalized)) return normalized;
    std::string primary = primary_subtag(*normalized);
    return contains(kSenseVoiceLanguages, primary) ? primary : std::string("auto");
  }
  if (spec.family == "whisper") {
    // Tested before the request is looked at, so this model gets "bo" even when another language
    // or "auto" was asked for.
    if (spec.id == "whisper-tibetan-small") return "bo";
    if (!normalized) return std::nullopt;
    std::string primary = primary_subtag(*normalized);
    // "pt-BR" gives "pt"; an unlisted language gives no value, the same answer as "auto".
    if (contains(kWhisperLanguages, primary)) return primary;
    return std::nullopt;
  }
  // Other families, such as "qwen3-asr", get no language whatever was requested.
  return std::nullopt;
}

}  // namespace app_core::stt
