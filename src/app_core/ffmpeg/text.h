// Small text helpers of the tool runtime: the two forms in which argument
// lists appear in log lines, redaction, and what to show of FFmpeg's output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace platform {
struct ExitStatus;
}

namespace app_core::ffmpeg {

// Calls `take` with each line of `text`; lines end at "\n" or "\r".
template <class Take>
void each_line(std::string_view text, Take&& take) {
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    take(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Arguments joined by single blanks, without quoting.
std::string join_args(const std::vector<std::string>& args);
// ["a", "b\\c"]: each argument in double quotes, backslash, double quote and
// control characters escaped.
std::string list_form(const std::vector<std::string>& args);

// Log lines must not carry secrets: the query of every URL in `text`
// ("https://h/p?sig=..." -> "https://h/p?<redacted>").
std::string redact_urls(std::string_view text);
// An argument list as it may be logged: URL queries redacted, and the value
// after "-headers" or "-cookies" replaced by "<redacted>".
std::vector<std::string> redact_args(const std::vector<std::string>& args);

// What a user should read of FFmpeg's standard error: the start-up banner
// (version, "built with", "configuration:" and library-version lines), the
// statistics lines ("frame= ... time=") and what the subtitle renderer says
// of itself and its fonts left out, and of the rest only the last `keep`
// lines, where FFmpeg says what failed. Each kept line ends with "\n"; empty
// when nothing is left.
inline constexpr std::size_t kKeptErrorLines = 12;
std::string ffmpeg_error_lines(std::string_view stderr_text, std::size_t keep = kKeptErrorLines);
// Is `line` part of FFmpeg's start-up banner?
bool is_banner_line(std::string_view line);
// Is `line` libass's report of itself or of the fonts it loads (through
// FFmpeg's "ass" or "subtitles" filter), never a cause of failure?
bool is_subtitle_font_chatter(std::string_view line);

// FFmpeg's error output says its output got no stream: the input has none
// of the kind asked for (no sound, for an audio conversion).
bool is_no_stream_error(std::string_view ffmpeg_error_output);

// Rust-style optional form of an exit code: "Some(1)" or "None".
std::string optional_code(std::optional<int> code);
// How a child ended, as its exit code and signal: "code=Some(0), signal=None",
// "code=None, signal=Some(9)".
std::string status_form(const platform::ExitStatus& status);

// A decimal floating-point number filling the whole text (sign, digits,
// fraction, exponent, or inf/infinity/nan in any case); none otherwise.
std::optional<double> parse_float(std::string_view text);

}  // namespace app_core::ffmpeg
