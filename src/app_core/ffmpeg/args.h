// FFmpeg argument lists: quote pairs, path forms and the per-platform rules.
//
// Tools are started with an argument vector, never through a shell. Callers
// write a path into an argument list through `format_path_for_ffmpeg`, and the
// runners pass every list through `normalize_ffmpeg_args`; the pair gives the
// program the bare path as one argument.
//
// Linux: paths keep "/", and the only rewriting is the removal of one pair of
// surrounding double quotes. The Windows forms (backslashes, quoting of paths
// with blanks) are kept as pure functions in `windows`, and even there an
// argument that is a URL, a fraction ("30000/1001") or the value of a filter
// option is never rewritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app_core::ffmpeg {

// The seven filter options whose value is a filter expression.
inline constexpr std::string_view FFMPEG_FILTER_FLAGS[] = {
    "-vf", "-af", "-filter:v", "-filter:a", "-filter_complex", "-filter_complex_script", "-lavfi"};

// One pair of surrounding double quotes off (text of two or more characters
// that begins and ends with '"'); anything else unchanged.
std::string strip_surrounding_quotes(std::string_view text);

// The filter options above, and their stream-specific forms ("-filter:v:0",
// "-af:1").
bool is_filter_option(std::string_view arg);
// "http://...", "rtmp://...", "data:..." and the like.
bool looks_like_url(std::string_view arg);
// "30000/1001", "16/9".
bool is_fraction(std::string_view arg);

// The three platform-specific FFmpeg operations.
class FfmpegPlatform {
 public:
  virtual ~FfmpegPlatform() = default;
  virtual std::string format_path_for_ffmpeg(std::string_view path) const = 0;
  // (The encoder choice, the second platform operation, needs the located
  // FFmpeg and lives in encoder.h as `select_h264_encoder`.)
  virtual std::vector<std::string> adapt_ffmpeg_args(std::vector<std::string> args) const = 0;
  virtual std::vector<std::string> normalize_ffmpeg_args(std::vector<std::string> args) const = 0;
};

// The running platform's object (Linux here).
const FfmpegPlatform& current_platform();

// Free functions on the running platform.
std::string format_path_for_ffmpeg(std::string_view path);
std::vector<std::string> normalize_ffmpeg_args(std::vector<std::string> args);
std::vector<std::string> adapt_ffmpeg_args(std::vector<std::string> args);
// The retry list of the runners: the caller's list with one pair of
// surrounding quotes taken off each argument, nothing else changed.
std::vector<std::string> retry_args(const std::vector<std::string>& args);

// A local input path as an FFmpeg/FFprobe argument that can never be read as
// an option or a protocol, nor lose its own quotes to the runners'
// normalisation: a relative path that starts with "-" or '"', or holds ":",
// gets "./" in front. Put it after "-i". It suits every run, normalised or
// not; `format_path_for_ffmpeg` is the form for the normalised ones.
std::string local_input_arg(std::string_view path);

namespace windows {
// Quotes off, "/" to "\", double quotes around a path with a blank, "&",
// "(" or ")".
std::string format_path_for_ffmpeg(std::string_view path);
// Quotes off each argument; "/" to "\" in arguments that hold a slash or a
// backslash, except the value after a filter option, URLs and fractions.
std::vector<std::string> normalize_ffmpeg_args(std::vector<std::string> args);
// Quotes off an argument in quotes; otherwise "/" to "\", except URLs,
// fractions and filter values.
std::vector<std::string> adapt_ffmpeg_args(std::vector<std::string> args);
}  // namespace windows

}  // namespace app_core::ffmpeg
