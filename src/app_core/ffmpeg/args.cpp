#include "app_core/ffmpeg/args.h"

#include <algorithm>
#include <cctype>

namespace app_core::ffmpeg {

std::string strip_surrounding_quotes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

bool is_filter_option(std::string_view arg) {
  for (auto flag : FFMPEG_FILTER_FLAGS) {
    if (arg == flag) return true;
    // Stream-specific forms: the option, ":" and a specifier.
    if (arg.size() > flag.size() + 1 && arg.substr(0, flag.size()) == flag &&
        arg[flag.size()] == ':' && flag != "-filter_complex" && flag != "-filter_complex_script" &&
        flag != "-lavfi")
      return true;
  }
  return false;
}

bool looks_like_url(std::string_view arg) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;  // "C:" is a drive
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(arg[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  if (!std::isalpha(static_cast<unsigned char>(arg[0]))) return false;
  return arg.substr(colon).starts_with("://") || arg.starts_with("data:");
}

bool is_fraction(std::string_view arg) {
  auto slash = arg.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == arg.size()) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  return digits(arg.substr(0, slash)) && digits(arg.substr(slash + 1));
}

namespace {

bool keep_slashes(std::string_view value) { return looks_like_url(value) || is_fraction(value); }

std::string to_backslashes(std::string value) {
  std::replace(value.begin(), value.end(), '/', '\\');
  return value;
}

class LinuxPlatform final : public FfmpegPlatform {
 public:
  std::string format_path_for_ffmpeg(std::string_view path) const override {
    // A path that itself begins and ends with '"' gets one more pair, so that
    // the normalisation takes off exactly that pair again.
    std::string out(path);
    if (out.size() >= 2 && out.front() == '"' && out.back() == '"') return '"' + out + '"';
    return local_input_arg(out);
  }
  std::vector<std::string> adapt_ffmpeg_args(std::vector<std::string> args) const override {
    for (auto& a : args) a = strip_surrounding_quotes(a);
    return args;
  }
  std::vector<std::string> normalize_ffmpeg_args(std::vector<std::string> args) const override {
    for (auto& a : args) a = strip_surrounding_quotes(a);
    return args;
  }
};

}  // namespace

const FfmpegPlatform& current_platform() {
  static const LinuxPlatform platform;
  return platform;
}

std::string format_path_for_ffmpeg(std::string_view path) {
  return current_platform().format_path_for_ffmpeg(path);
}
std::vector<std::string> normalize_ffmpeg_args(std::vector<std::string> args) {
  return current_platform().normalize_ffmpeg_args(std::move(args));
}
std::vector<std::string> adapt_ffmpeg_args(std::vector<std::string> args) {
  return current_platform().adapt_ffmpeg_args(std::move(args));
}

std::vector<std::string> retry_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(strip_surrounding_quotes(a));
  return out;
}

std::string local_input_arg(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.front() == '/') return out;
  // A name that begins with '"' gets the prefix too: a runner that takes one
  // pair of surrounding quotes off its arguments would otherwise read
  // another file ("q.wav" as q.wav).
  if (out.front() == '-' || out.front() == '"' || out.find(':') != std::string::npos) return "./" + out;
  return out;
}

namespace windows {

std::string format_path_for_ffmpeg(std::string_view path) {
  std::string out = to_backslashes(strip_surrounding_quotes(path));
  if (out.find_first_of(" &()") != std::string::npos) return '"' + out + '"';
  return out;
}

std::vector<std::string> normalize_ffmpeg_args(std::vector<std::string> args) {
  bool after_filter = false;
  for (auto& raw : args) {
    const bool filter = is_filter_option(raw);
    std::string value = strip_surrounding_quotes(raw);
    if (!after_filter && value.find_first_of("/\\") != std::string::npos && !keep_slashes(value))
      value = to_backslashes(std::move(value));
    raw = std::move(value);
    after_filter = filter;
  }
  return args;
}

std::vector<std::string> adapt_ffmpeg_args(std::vector<std::string> args) {
  bool after_filter = false;
  for (auto& raw : args) {
    const bool filter = is_filter_option(raw);
    std::string stripped = strip_surrounding_quotes(raw);
    if (stripped.size() != raw.size()) {
      raw = std::move(stripped);
    } else if (!after_filter && raw.find('/') != std::string::npos && !keep_slashes(raw)) {
      raw = to_backslashes(std::move(raw));
    }
    after_filter = filter;
  }
  return args;
}

}  // namespace windows

}  // namespace app_core::ffmpeg
