// The built-in catalogue of speech models and the language rules around it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_core::stt {

// One catalogue row. A download must have exactly `bytes`, and the digest
// when one is known: `sha256` (empty in every row of the table) or one
// configured in `DownloadSettings::digests`.
struct SttModelSpec {
  std::string_view id;
  std::string_view label;
  std::string_view size_label;  // display text, never computed from `bytes`
  std::string_view family;      // "sensevoice", "whisper", "qwen3-asr"
  std::string_view archive;     // "<stem>.tar.bz2"
  std::string_view sha256;
  std::uint64_t bytes = 0;
};

// The eleven rows in listing order.
std::span<const SttModelSpec> stt_catalogue();
// Exact, case-sensitive match on `id`.
const SttModelSpec* find_stt_model(std::string_view id);
// "sensevoice-small" for zh, zh-Hans, zh-Hant, zh-TW, ja, ko and yue;
// "whisper-small" for every other language, the empty one and "auto".
std::string_view default_stt_model(std::string_view language);
// None for "" and "auto"; "zh" for zh-TW, zh-Hans, zh-Hant; else unchanged.
std::optional<std::string> normalize_stt_language(std::string_view language);

// `archive` without its trailing ".tar.bz2" (as often as it repeats).
std::string archive_stem(const SttModelSpec& spec);
// `archive` without the leading "sherpa-onnx-whisper-" and trailing
// ".tar.bz2": "tiny", "turbo", "tibetan-small", ...
std::string whisper_prefix(const SttModelSpec& spec);
bool is_int8_archive(const SttModelSpec& spec);

// The language handed to the library, by family. The library ends the
// process on a language its model does not know, so only known codes pass:
//   sensevoice  one of auto, zh, en, ja, ko, yue ("auto" for anything else)
//   whisper     a code Whisper knows, from the tag's primary subtag
//               ("zh-CN" gives "zh"), "bo" for the Tibetan model; none (the
//               model detects the language) for anything else
//   qwen3-asr   none: the language is ignored
std::optional<std::string> recognizer_language(const SttModelSpec& spec, std::string_view language);

}  // namespace app_core::stt
