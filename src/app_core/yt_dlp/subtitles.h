// Subtitles of a video-site link: SRT and WebVTT reading, the listing of a
// video's tracks and the choice among them, and the download that fetches
// one track as SRT into the cache (reusing a fresh file of the same language).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/records.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

inline constexpr const char* kSubtitleProgressEvent = "ytdlp-subtitle-progress";
inline constexpr std::string_view kDefaultSubtitleLanguages = "zh,zh-Hans,zh-CN,zh-TW,en";

// ---- reading subtitle text ----

// (Pure text readers: subtitle_text.cpp.)
// SRT text into entries, in cue order. Never fails: a cue without a readable
// time range or without text is skipped. Line ends may be LF, CRLF or CR; a
// byte-order mark is ignored; a line of white space separates cues like an
// empty one; a time may use "," or "." before its milliseconds.
std::vector<SubtitleEntry> parse_srt(std::string_view content);
// By the path's ending (".srt" or ".vtt", case-sensitive); else
// "Unsupported subtitle format: <path>". WebVTT fails as a whole on the
// first unreadable time range.
runtime::Result<std::vector<SubtitleEntry>> parse_subtitle_file(std::string_view content, std::string_view path);
// "<start> --> <end>[ settings]" into seconds.
runtime::Result<std::pair<double, double>> parse_timestamp_range(std::string_view line);
// "h:m:s" or "m:s" (fields may carry fractions) into seconds.
runtime::Result<double> parse_subtitle_time(std::string_view text);

// ---- tracks ----

struct SubtitleTrack {
  std::string code;  // as listed ("en", "zh-Hans", "en-orig", "ai-zh")
  std::string name;  // as listed; empty without a name column
  bool manual = false;
  friend bool operator==(const SubtitleTrack&, const SubtitleTrack&) = default;
};

// yt-dlp's "--list-subs" text into (manual tracks, automatic tracks).
std::pair<std::vector<SubtitleTrack>, std::vector<SubtitleTrack>> parse_list_subs_output(std::string_view text);

bool language_code_matches(std::string_view code, std::string_view wanted);
bool language_name_matches(std::string_view name, std::string_view code);
// The first track for the preferred languages: original tracks first.
std::optional<SubtitleTrack> find_subtitle_for_language(const std::vector<std::string>& languages,
                                                        const std::vector<SubtitleTrack>& tracks);
std::optional<SubtitleTrack> select_subtitle_track(const std::vector<SubtitleTrack>& manual,
                                                   const std::vector<SubtitleTrack>& automatic,
                                                   const std::vector<std::string>& languages);
// `language` (or the default list) cut at "," with each piece trimmed.
std::vector<std::string> preferred_languages(const std::optional<std::string>& language);

// ---- files of one video in the subtitles folder ----

// The SRT file "<key>.<code>.srt" when it was written here after the
// cookie file was last changed; deletes the video's WebVTT files and its SRT
// files written before that. "Written here" is the file's status change
// time: yt-dlp stamps a subtitle file with the server's "Last-Modified", so
// its modification time tells nothing about when it was fetched. Files of
// other keys are never touched.
std::optional<std::filesystem::path> clean_stale_subtitles(const std::filesystem::path& folder,
                                                           std::string_view key, std::string_view code,
                                                           const std::optional<std::filesystem::path>& cookies);
// The language of a file name: the key, the leading dots and the ".srt"
// ending removed.
std::string language_from_file_name(std::string_view file_name, std::string_view key);

// What yt-dlp's output says when no subtitle could be had.
struct SubtitleError {
  std::string message;
  bool needs_auth = false;
};
SubtitleError subtitle_error_message(std::string_view output, bool bilibili);

// ---- the listing cache (60 s, bounded) ----

std::optional<std::string> list_subs_cache_get(const std::string& url,
                                               const std::optional<std::filesystem::path>& cookies);
void list_subs_cache_put(const std::string& url, const std::optional<std::filesystem::path>& cookies,
                         std::string output);
// For tests: entries held, and the age after which an entry is stale.
std::size_t list_subs_cache_size();
inline constexpr std::chrono::seconds kListSubsTtl{60};
inline constexpr std::size_t kListSubsCacheCapacity = 256;

// Command "ytdlp_download_subtitles".
runtime::Result<SubtitleResult> ytdlp_download_subtitles(const YtdlpContext& ctx, const std::string& url,
                                                         const std::optional<std::string>& language);

}  // namespace app_core::yt_dlp
