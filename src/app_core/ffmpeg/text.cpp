#include "app_core/ffmpeg/text.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace app_core::ffmpeg {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Length of the maximal prefix of an invalid sequence (replaced by one U+FFFD).
std::size_t invalid_span(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xC2 && c <= 0xDF) ? 2 : 1;
  std::size_t k = 1;
  while (k < n && i + k < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if (d < 0x80 || d > 0xBF) break;
    if (k == 1 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                   (c == 0xF4 && d > 0x8F)))
      break;
    ++k;
  }
  return k;
}

// Byte length of a Unicode white-space character starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = s.substr(i);
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces)
    if (rest.substr(0, sp.size()) == sp) return sp.size();
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto n = valid_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto n = valid_sequence(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_span(bytes, i);
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    auto n = space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Look back at most 3 bytes for a multi-byte space ending here.
    std::size_t cut = 0;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      auto start = text.size() - len;
      if (space_at(text, start) == len) {
        cut = len;
        break;
      }
    }
    if (cut == 0) break;
    text.remove_suffix(cut);
  }
  return text;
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
    secret_value = a == "-headers" || a == "-cookies";
  }
  return out;
}

std::string optional_code(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::optional<double> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  // Only the forms a decimal literal may take: no hex, no blanks.
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::string rest = s.substr(i);
  for (auto& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (rest == "inf" || rest == "infinity" || rest == "nan") {
    double v = rest == "nan" ? std::numeric_limits<double>::quiet_NaN()
                             : std::numeric_limits<double>::infinity();
    return s[0] == '-' ? -v : v;
  }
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
    if (k == e0) return std::nullopt;
    j = k;
  }
  if (j != s.size()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace app_core::ffmpeg
