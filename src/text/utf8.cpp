#include "text/utf8.h"

#include <algorithm>
#include <iterator>

namespace text::utf8 {

namespace {

struct LowerCase {
  char32_t from, to, and_then;  // `and_then` 0: one character
};
struct CodeRange {
  char32_t first, last;
};
#include "unicode_case.inc"

const LowerCase* lower_case_of(char32_t cp) {
  auto it = std::lower_bound(std::begin(kLowerCase), std::end(kLowerCase), cp,
                             [](const LowerCase& l, char32_t c) { return l.from < c; });
  return it != std::end(kLowerCase) && it->from == cp ? it : nullptr;
}

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  auto it = std::lower_bound(std::begin(ranges), std::end(ranges), cp,
                             [](const CodeRange& r, char32_t c) { return r.last < c; });
  return it != std::end(ranges) && it->first <= cp;
}

// Bounds of the second byte of a sequence led by `c` (the first trailing
// byte is where overlong forms, surrogates and values above U+10FFFF show),
// and the sequence length; 0 when `c` cannot lead a sequence.
struct Lead {
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char c) {
  Lead l;
  if (c < 0x80) {
    l.length = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    l.length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    l.length = 3;
    if (c == 0xE0) l.lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) l.hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    l.length = 4;
    if (c == 0xF0) l.lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) l.hi = 0x8F;  // above U+10FFFF
  }
  return l;
}

// How many bytes from `i` on still fit the sequence their lead byte starts
// (at least 1); equals the lead's length exactly when the sequence is valid.
std::size_t fitting_prefix(std::string_view s, std::size_t i, const Lead& l) {
  std::size_t k = 1;
  while (k < l.length && i + k < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    const bool fits = k == 1 ? (d >= l.lo && d <= l.hi) : (d >= 0x80 && d <= 0xBF);
    if (!fits) break;
    ++k;
  }
  return k;
}

// The maximal invalid subpart at `i`, where no valid sequence starts; sets
// `truncated` when it runs to the end of `s`.
std::size_t invalid_span(std::string_view s, std::size_t i, bool* truncated = nullptr) {
  const Lead l = lead_of(static_cast<unsigned char>(s[i]));
  const std::size_t k = l.length == 0 ? 1 : fitting_prefix(s, i, l);
  if (truncated) *truncated = l.length != 0 && i + k == s.size();
  return k;
}

// Valid sequences copied, invalid bytes replaced by U+FFFD: one per byte or
// one per maximal invalid subpart.
std::string repair(std::string_view bytes, bool per_byte) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t n = sequence_length(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += per_byte ? 1 : invalid_span(bytes, i);
    }
  }
  return out;
}

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  const Lead l = lead_of(c);
  if (l.length == 0 || fitting_prefix(s, i, l) != l.length) return 0;
  if (cp) {
    char32_t v = l.length == 1 ? c : c & (0x7F >> l.length);
    for (std::size_t k = 1; k < l.length; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    *cp = v;
  }
  return l.length;
}

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<Fault> first_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t n = sequence_length(bytes, i)) {
      i += n;
      continue;
    }
    Fault fault{.index = i};
    fault.length = invalid_span(bytes, i, &fault.truncated);
    return fault;
  }
  return std::nullopt;
}

std::string lossy(std::string_view bytes) { return repair(bytes, false); }

std::string lossy_per_byte(std::string_view bytes) { return repair(bytes, true); }

char32_t decode(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  const std::size_t n = sequence_length(s, i, &cp);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view head_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const std::size_t len = sequence_length(text, i);
    i += len ? len : 1;
  }
  return text.substr(0, i);
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = sequence_length(text, begin, &c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at most 3 continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t c = 0;
    const std::size_t len = sequence_length(text, start, &c);
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

constexpr char32_t kCapitalSigma = 0x3A3;

// The character that ends before byte `end` of `text` (none at the start
// or after a byte that is not UTF-8), and where it starts.
std::optional<char32_t> char_before(std::string_view text, std::size_t& end) {
  if (end == 0) return std::nullopt;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  char32_t cp = 0;
  if (sequence_length(text, start, &cp) != end - start) return std::nullopt;
  end = start;
  return cp;
}

// Whether the characters before `begin` (and, with `forward`, those from
// `begin` on) reach a cased letter past case-ignorable ones only.
bool cased_beyond_ignorable(std::string_view text, std::size_t begin, bool forward) {
  while (true) {
    std::optional<char32_t> cp;
    if (forward) {
      char32_t c = 0;
      const std::size_t len = begin < text.size() ? sequence_length(text, begin, &c) : 0;
      if (len != 0) cp = c;
      begin += len;
    } else {
      cp = char_before(text, begin);
    }
    if (!cp) return false;
    if (!in_ranges(kCaseIgnorable, *cp)) return in_ranges(kCased, *cp);
  }
}

// A capital sigma at the end of a word (after a cased letter, and not
// before one, case-ignorable characters such as "'" or "." between them
// not counting) becomes the final form.
bool is_final_sigma(std::string_view text, std::size_t begin, std::size_t end) {
  return cased_beyond_ignorable(text, begin, false) && !cased_beyond_ignorable(text, end, true);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = sequence_length(text, i, &cp);
    if (len == 0) {
      out += text[i++];  // not UTF-8: kept
      continue;
    }
    if (cp == kCapitalSigma && is_final_sigma(text, i, i + len)) {
      append(out, 0x3C2);
    } else if (const LowerCase* lower = lower_case_of(cp)) {
      append(out, lower->to);
      if (lower->and_then != 0) append(out, lower->and_then);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace text::utf8
