// Small rules that feature commands of several modules apply: orders,
// filters, fallback folders, error texts, the sign-in callback query, and the
// redaction of secrets in logged links. Every function here is pure and
// keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/utf8.h"
#include "runtime/result.h"

namespace app_core::rules {

// ---- error texts the operations give ----
inline constexpr std::string_view kNoVideoFilename = "Failed to get video filename";

// ---- text helpers ----
// Percent-decoding of one query component; "+" is a blank (form encoding).
// A "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode_component(std::string_view text);

// ---- folders ----
// The cache folder, or the system's temporary folder when it cannot be had.
std::filesystem::path cache_dir_or_temp(const runtime::Result<std::filesystem::path>& cache_dir);
// The file stem of a video path (last component without its extension), or
// `kNoVideoFilename` when the path has none ("", ".", "..", "a/..", "a/").
runtime::Result<std::string> video_file_stem(const std::filesystem::path& video);

// ---- video-site tooling ----
struct CookieKey {
  std::string_view name;
  std::optional<std::string_view> domain;
};
// Order and thinning of gathered cookies: stable sort by name, then by the
// domain without one leading "." (no domain sorts as ""); of a run of equal
// name and domain the first stays (no domain equals only no domain).
// Answers the indexes of the kept cookies, in their new order.
std::vector<std::size_t> order_cookies(const std::vector<CookieKey>& cookies);

struct BrowserKey {
  std::string_view id;
  bool installed = false;
  std::string_view reliability;  // "high", "medium", anything else
};
inline constexpr std::string_view kBrowserOrder[] = {"firefox", "edge",    "brave", "chrome",
                                                     "chromium", "vivaldi", "opera", "safari"};
// Installed first, then reliability high/medium/other, then the fixed id
// order (unknown ids last). Answers the indexes in their new order.
std::vector<std::size_t> order_browsers(const std::vector<BrowserKey>& browsers);

// ---- media download ----
// One per-URL download: its position in the input list and its outcome.
struct BatchOutcome {
  std::uint64_t position = 0;
  runtime::Result<std::string> outcome;  // output file path or error text
};
// The output paths of the successful downloads, in input order.
std::vector<std::string> batch_download_paths(std::vector<BatchOutcome> outcomes);

inline constexpr std::string_view kDefaultSubtitleLanguages = "zh,zh-Hans,zh-CN,zh-TW,en";
// Split at ",", each field trimmed (empty fields kept).
std::vector<std::string> preferred_subtitle_languages(const std::optional<std::string>& languages);

// ---- speech recognition ----
struct SpeakerSegment {
  float start = 0;
  float end = 0;
  std::int32_t speaker = 0;
};
// The speaker with the largest summed positive overlap with [start, end];
// ties go to the lowest speaker number; nothing when none overlaps.
std::optional<std::int32_t> speaker_for_segment(float start, float end,
                                                const std::vector<SpeakerSegment>& speakers);

// ---- local language model ----
// Built-in bases first ("<base>/<sha256>.gguf"), then the entry's own URLs.
std::vector<std::string> weights_download_candidates(const std::vector<std::string>& builtin_bases,
                                                     std::string_view sha256,
                                                     const std::vector<std::string>& source_urls);

// ---- media editing ----
inline constexpr std::string_view kKeptAssFonts[] = {
    "NotoSansSC-Regular", "NotoSansJP-Regular", "NotoSansKR-Regular", "jf-openhuninn-2.1", "Roboto-Regular",
    "思源黑体",           "思源黑体 JP",        "思源黑体 KR",        "jf open 粉圓 2.1",  "Roboto"};
// Style lines whose font is not one of the kept fonts get `font` instead.
std::string replace_ass_style_fonts(std::string_view ass_text, std::string_view font);

// Removes the elements whose mark is set; the rest keep their order.
template <class T>
std::vector<T> drop_marked(std::vector<T> items, const std::vector<bool>& marked) {
  std::vector<T> kept;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (i >= marked.size() || !marked[i]) kept.push_back(std::move(items[i]));
  return kept;
}

// ---- command-line mode ----
// The sign-in callback's query as a table: split at "&", each field at its
// first "=" (fields without one are ignored), keys and values
// percent-decoded, a later key replacing an earlier one.
std::map<std::string, std::string> parse_callback_query(std::string_view query);

// ---- logs ----
// A link fit for a log line (`text::redact_link`): the values of query and
// fragment parameters that carry secrets (sign-in codes, tickets, tokens,
// states, keys, signatures and the other parts of signed URLs) become
// "[redacted]". Text without "?" or "#" is unchanged. The log applies the
// same rule to every link of every line, so this is for texts that go
// elsewhere as well (an error shown to the user, a cut preview).
std::string redact_for_log(std::string_view link);

}  // namespace app_core::rules
