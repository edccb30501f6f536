/*
 * Handles the text around an FFmpeg run: picks the lines of its error output worth showing, writes
 * argument lists and exit states for logs, and reads numbers strictly. ffmpeg_error_lines drops
 * what the two line classifiers recognise and then keeps the tail. redact_args passes arguments
 * through redact_urls, while join_args and list_form hide nothing, so a list has to be redacted
 * before it is formatted. The functions share no state.
 */
#include "app_core/ffmpeg/text.h"
#include "platform/process.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace app_core::ffmpeg {

bool is_banner_line(std::string_view line) {
  if (line.starts_with("ffmpeg version ") || line.starts_with("ffprobe version ")) return true;
  if (line.starts_with("  built with ") || line.starts_with("  configuration:")) return true;
  // "  libavutil      57. 28.100 / 57. 28.100"
  if (!line.starts_with("  lib")) return false;
  // 5 is the length of "  lib", so the scan starts at the rest of the library's name.
  std::size_t i = 5;
  while (i < line.size() && std::islower(static_cast<unsigned char>(line[i]))) ++i;
  // At least one lower-case letter and then a blank must follow. In the example above the scan
  // stops at index 11, just after "libavutil"; a line such as "  libx264 not found" stops at the
  // "2" and is not taken for banner.
  if (i == 5 || i >= line.size() || line[i] != ' ') return false;
  while (i < line.size() && line[i] == ' ') ++i;
  return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) &&
         line.find(" / ", i) != std::string_view::npos;
}

bool is_subtitle_font_chatter(std::string_view line) {
  // "[Parsed_ass_0 @ 0x55d0c3a1e480] Loading font file '...'": what libass
  // says of itself and of the fonts it finds, at FFmpeg's info level.
  if (!line.starts_with("[Parsed_ass_") && !line.starts_with("[Parsed_subtitles_")) return false;
  const auto close = line.find("] ");
  if (close == std::string_view::npos) return false;
  // Only the text after the "[... @ address] " prefix is compared, and only at its start. A
  // message of the same filter that is not in the list returns false and so stays visible as a
  // possible error.
  const std::string_view message = line.substr(close + 2);
  for (std::string_view chatter : {"libass API version", "libass source", "Shaper:", "Using font provider",
                                   "Loading font file", "fontselect:", "Added subtitle file", "Raster:",
                                   "Track has custom format line", "Glyph cache", "Font info", "Using default font",
                                   "Font family", "[ass] "})
    if (message.starts_with(chatter)) return true;
  return false;
}

std::string ffmpeg_error_lines(std::string_view stderr_text, std::size_t keep) {
  // The views point into the caller's buffer. Reassigning stderr_text below moves only the local
  // view, so lines already kept stay valid.
  std::vector<std::string_view> kept;
  while (!stderr_text.empty()) {
    auto end = stderr_text.find('\n');
    std::string_view line = stderr_text.substr(0, end);
    // A last line without "\n" is still handled: substr took everything up to the end, and the
    // empty view then stops the loop.
    stderr_text = end == std::string_view::npos ? std::string_view() : stderr_text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Filtering comes before counting, so noise never uses up one of the `keep` places.
    if (text::utf8::trim(line).empty() || is_banner_line(line) || is_subtitle_font_chatter(line)) continue;
    // The statistics line FFmpeg rewrites while it works.
    if ((line.starts_with("frame=") || line.starts_with("size=")) && line.find("time=") != std::string_view::npos)
      continue;
    kept.push_back(line);
  }
  std::string out;
  // With 15 lines kept and a limit of 12 the output starts at index 3. The comparison comes first
  // because the unsigned subtraction would wrap when fewer lines than the limit were kept.
  for (std::size_t i = kept.size() > keep ? kept.size() - keep : 0; i < kept.size(); ++i) {
    out.append(kept[i]);
    out.push_back('\n');
  }
  return out;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::string list_form(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (unsigned char c : args[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", c);
          else
            out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    // The URL runs to the next blank, quote or control character.
    auto end = scheme + 3;
    while (end < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[end]);
      if (c <= ' ' || c == '\'' || c == '"' || c == 0x7F) break;
      ++end;
    }
    auto query = text.find('?', scheme);
    if (query != std::string_view::npos && query < end) {
      out.append(text.substr(pos, query + 1 - pos));
      out.append("<redacted>");
    } else {
      out.append(text.substr(pos, end - pos));
    }
    // Continues after the whole URL, so a "://" inside it, for instance in a query value, is not
    // treated as another URL.
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool secret_value = false;
  for (const auto& a : args) {
    out.push_back(secret_value ? std::string("<redacted>") : redact_urls(a));
    // Set from the original argument after it has been pushed, so it affects just the next one.
    // The option name itself stays readable in the log.
    secret_value = a == "-headers" || a == "-cookies";
  }
  return out;
}

bool is_no_stream_error(std::string_view text) {
  // Lower-casing first makes the match independent of the capitals FFmpeg uses; the phrases below
  // must therefore stay in lower case.
  const std::string lower = text::ascii_lower(text);
  return lower.find("does not contain any stream") != std::string::npos ||
         lower.find("matches no streams") != std::string::npos;
}

std::string optional_code(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string status_form(const platform::ExitStatus& status) {
  // Code and signal exclude each other: exactly one of the two is printed as Some.
  const auto code = status.signalled() ? std::nullopt : std::optional<int>(status.code);
  const auto signal = status.signalled() ? std::optional<int>(status.signal) : std::nullopt;
  return fmt::format("code={}, signal={}", optional_code(code), optional_code(signal));
}

std::optional<double> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  // Only the forms a decimal literal may take: no hex, no blanks.
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::string rest = s.substr(i);
  for (auto& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The words are settled before the digit scan, which would reject them for having no digits.
  if (rest == "inf" || rest == "infinity" || rest == "nan") {
    double v = rest == "nan" ? std::numeric_limits<double>::quiet_NaN()
                             : std::numeric_limits<double>::infinity();
    return s[0] == '-' ? -v : v;
  }
  // Shared by the digits on both sides of the point, so "5." and ".5" pass while "." alone does
  // not.
  bool digits = false;
  std::size_t j = i;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, digits = true;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, digits = true;
  }
  if (!digits) return std::nullopt;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    std::size_t e0 = k;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
    // An exponent mark needs a digit after it: "1e5" passes, "1e" and "1e+" give none.
    if (k == e0) return std::nullopt;
    j = k;
  }
  if (j != s.size()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // The value's size is not limited: "1e999" has a valid form and comes back as infinity.
  double v = std::strtod(s.c_str(), &end);
  // strtod follows the C locale's decimal point. If it stops early the answer is none, not a
  // truncated number.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace app_core::ffmpeg
