#include "app_core/file_ops/agent_json_tape.h"

#include "app_core/file_ops/agent_sessions_detail.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace app_core::file_ops::agent_detail {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes needs a closer look inside a string: a
// quote, a backslash, a control character or a byte of a multi-byte sequence.
inline bool special_byte(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t zero_in_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_in_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  return ((zero_in_quote | zero_in_backslash | below_space) & kHighs) != 0 || (w & kHighs) != 0;
}

// The position of the first byte at or after `i` that needs a closer look
// inside a string (see special_byte), or the end of the text.
inline std::size_t skip_plain(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (special_byte(w)) break;
    i += 8;
  }
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = s[at + k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

bool JsonTape::parse(std::string_view text) {
  text_ = text;
  nodes_.clear();
  std::size_t pos = 0;
  while (pos < text.size() && is_ws(text[pos])) ++pos;
  std::uint32_t root = 0;
  if (!value(pos, 0, root)) return false;
  while (pos < text.size() && is_ws(text[pos])) ++pos;
  return pos == text.size();
}

namespace {

constexpr std::size_t kStringEnd = static_cast<std::size_t>(-1);
constexpr std::size_t kBadString = static_cast<std::size_t>(-2);

// Handles the byte at `at` that skip_plain stopped at: the closing quote
// (kStringEnd), an escape or a multi-byte character (the position after it),
// or something a string cannot hold (kBadString).
// The one-letter escapes: \" \\ \/ \b \f \n \r \t.
constexpr auto kSimpleEscapes = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("\"\\/bfnrt")) table[c] = true;
  return table;
}();

[[gnu::always_inline]] inline std::size_t string_step(std::string_view s, std::size_t at,
                                                       bool& escaped) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == '"') return kStringEnd;
  if (c == '\\') {
    escaped = true;
    if (at + 1 >= s.size()) return kBadString;
    const auto e = static_cast<unsigned char>(s[at + 1]);
    if (kSimpleEscapes[e]) return at + 2;
    switch (e) {
      case 'u': {
        const int cp = hex4(s, at + 2);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return kBadString;  // lone low surrogate
        if (cp < 0xD800 || cp > 0xDBFF) return at + 6;
        if (at + 7 >= s.size() || s[at + 6] != '\\' || s[at + 7] != 'u') return kBadString;
        const int low = hex4(s, at + 8);
        if (low < 0xDC00 || low > 0xDFFF) return kBadString;
        return at + 12;
      }
      default:
        return kBadString;
    }
  }
  if (c < 0x20) return kBadString;
  if (c >= 0x80) {
    const std::size_t len = text::utf8::sequence_length(s, at);
    return len == 0 ? kBadString : at + len;
  }
  return at + 1;
}

#if defined(__x86_64__)

[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t bits(__m256i m) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

inline std::uint64_t join(std::uint32_t low, std::uint32_t high) {
  return static_cast<std::uint64_t>(high) << 32 | low;
}

// The bytes of a 64-byte block equal to `c`, a bit per byte.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t equal_bits(__m256i lo, __m256i hi,
                                                                             char c) {
  const __m256i wanted = _mm256_set1_epi8(c);
  return join(bits(_mm256_cmpeq_epi8(lo, wanted)), bits(_mm256_cmpeq_epi8(hi, wanted)));
}

// The bytes of 32 that are not an escape letter (" / \ b f n r t u), looked
// up by their two nibbles: each high nibble (2, 5, 6, 7) owns one bit, set
// in the low-nibble table for the letters with that high nibble.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t non_escape_letters(__m256i v) {
  const __m256i by_low = _mm256_setr_epi8(0, 0, 0x0D, 0, 0x08, 0x08, 0x04, 0, 0, 0, 0, 0, 0x02, 0,
                                          0x04, 0x01, 0, 0, 0x0D, 0, 0x08, 0x08, 0x04, 0, 0, 0, 0,
                                          0, 0x02, 0, 0x04, 0x01);
  const __m256i by_high = _mm256_setr_epi8(0, 0, 0x01, 0, 0, 0x02, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0x01, 0, 0, 0x02, 0x04, 0x08, 0, 0, 0, 0, 0,
                                           0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i l = _mm256_shuffle_epi8(by_low, _mm256_and_si256(v, nibble));
  const __m256i h = _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  return bits(_mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256()));
}

// Scans the body of a string 64 bytes at a time with AVX2 (the machine is
// checked once, at start). Every byte of a block is classified at once
// (quote, backslash, control character, non-ASCII), and which bytes follow
// an escaping backslash is worked out for the whole block with carries
// instead of byte by byte, so an escape costs nothing on its own; only "\u"
// escapes and multi-byte characters are checked one by one. Returns the
// position of the closing quote, or kBadString.
[[gnu::target("avx2,bmi,bmi2")]] std::size_t scan_string_avx2(std::string_view s,
                                                                std::size_t i, bool& escaped) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  std::uint64_t carried_escape = 0;  // the block's first byte follows an escaping backslash
  std::size_t escapes_checked = i;   // "\u" escapes before this are checked
  std::size_t chars_checked = i;     // multi-byte characters before this are checked
  alignas(32) char tail[64];
  const __m256i below_space = _mm256_set1_epi8(0x1F);
  for (;; i += 64) {
    const std::size_t left = s.size() - i;
    const char* p = s.data() + i;
    std::uint64_t in_text = ~0ULL;
    if (left < 64) {
      if (left == 0) return kBadString;
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, left);
      p = tail;
      in_text = (1ULL << left) - 1;
    }
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const std::uint64_t quotes = equal_bits(lo, hi, '"');
    const std::uint64_t slashes = equal_bits(lo, hi, '\\');
    // Control characters and non-ASCII bytes, told apart only when a block
    // has any (the sign bit of a control byte's compare mask is set, like a
    // non-ASCII byte's own).
    const __m256i lo_controls = _mm256_cmpeq_epi8(_mm256_min_epu8(lo, below_space), lo);
    const __m256i hi_controls = _mm256_cmpeq_epi8(_mm256_min_epu8(hi, below_space), hi);
    const std::uint64_t unusual = join(bits(_mm256_or_si256(lo_controls, lo)),
                                       bits(_mm256_or_si256(hi_controls, hi)));
    // Bytes that follow an escaping backslash: runs of backslashes escape
    // every other byte, so odd-length runs escape the byte after them.
    const std::uint64_t starts = slashes & ~carried_escape;
    const std::uint64_t follows = (starts << 1) | carried_escape;
    const std::uint64_t odd_starts = starts & ~kEven & ~follows;
    std::uint64_t even_runs = 0;
    const bool carry = __builtin_add_overflow(odd_starts, starts, &even_runs);
    const std::uint64_t escaped_bytes = (kEven ^ (even_runs << 1)) & follows;
    carried_escape = carry ? 1 : 0;

    const std::uint64_t closing = quotes & ~escaped_bytes & in_text;
    const std::uint64_t body = closing ? _blsmsk_u64(closing) >> 1 : in_text;
    std::uint64_t high = 0;
    if ((unusual & body) != 0) {
      if ((join(bits(lo_controls), bits(hi_controls)) & body) != 0) return kBadString;
      high = join(bits(lo), bits(hi));
    }
    const std::uint64_t escapes = escaped_bytes & body;
    if (escapes != 0) {
      escaped = true;
      if ((escapes & join(non_escape_letters(lo), non_escape_letters(hi))) != 0) return kBadString;
      for (std::uint64_t u = escapes & equal_bits(lo, hi, 'u'); u != 0; u = _blsr_u64(u)) {
        const std::size_t at = i + _tzcnt_u64(u) - 1;  // the backslash
        if (at < escapes_checked) continue;             // second half of a pair
        const std::size_t next = string_step(s, at, escaped);
        if (next == kBadString || next == kStringEnd) return kBadString;
        escapes_checked = next;
      }
    }
    for (std::uint64_t h = high & body; h != 0; h = _blsr_u64(h)) {
      const std::size_t at = i + _tzcnt_u64(h);
      if (at < chars_checked) continue;  // inside a character checked before
      const std::size_t len = text::utf8::sequence_length(s, at);
      if (len == 0) return kBadString;
      chars_checked = at + len;
    }
    if (closing) return i + _tzcnt_u64(closing);
    if (left <= 64) return kBadString;
  }
}

bool have_avx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
  }();
  return have;
}
std::atomic<bool> g_use_avx2{have_avx2()};

#endif

}  // namespace

void JsonTape::use_portable_scan_for_tests(bool portable) {
#if defined(__x86_64__)
  g_use_avx2.store(have_avx2() && !portable, std::memory_order_relaxed);
#else
  (void)portable;
#endif
}

bool JsonTape::string_at(std::size_t& pos, bool& escaped) {
  // pos is at the opening quote.
  const std::string_view s = text_;
  std::size_t i = pos + 1;
#if defined(__x86_64__)
  if (g_use_avx2.load(std::memory_order_relaxed)) {
    // Keys and short values end within sixteen plain bytes.
    if (i + 16 <= s.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const auto quotes =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      const auto special = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
      if (quotes != 0 && (special & ((quotes & -quotes) - 1)) == 0) {
        pos = i + static_cast<std::size_t>(__builtin_ctz(quotes)) + 1;
        return true;
      }
    }
    const std::size_t end = scan_string_avx2(s, i, escaped);
    if (end == kBadString) return false;
    pos = end + 1;
    return true;
  }
#endif
#if defined(__SSE2__)
  // Sixteen bytes at a time; every flagged byte of a block is handled from
  // the block's mask, so an escape-heavy text is not reloaded per escape.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space))));
    std::size_t next = i;
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (at < next) continue;  // inside the escape or character handled before
      next = string_step(s, at, escaped);
      if (next == kStringEnd) {
        pos = at + 1;
        return true;
      }
      if (next == kBadString) return false;
    }
    i = std::max(i + 16, next);
  }
#endif
  for (;;) {
    i = skip_plain(s, i);
    if (i >= s.size()) return false;
    const std::size_t next = string_step(s, i, escaped);
    if (next == kStringEnd) {
      pos = i + 1;
      return true;
    }
    if (next == kBadString) return false;
    i = next;
  }
}

namespace {
// Whether a number (valid JSON) is finite as a double, read in the C locale
// whatever the process's locale is.
bool fits_double(std::string_view number) {
  static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
  const std::string text(number);
  return std::isfinite(::strtod_l(text.c_str(), nullptr, c_locale));
}
}  // namespace

bool JsonTape::number_at(std::size_t& pos, bool& integer) {
  const std::string_view s = text_;
  std::size_t i = pos;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return false;
  }
  integer = true;
  if (i < s.size() && s[i] == '.') {
    integer = false;
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  // The DOM reader refuses a number too large for a double ("1e400"; an
  // integer of hundreds of digits is read as a double too).
  if ((!integer || i - pos > 300) && !fits_double(s.substr(pos, i - pos))) return false;
  pos = i;
  return true;
}

bool JsonTape::key(std::size_t& pos, std::uint32_t& index) {
  index = static_cast<std::uint32_t>(nodes_.size());
  Node& n = nodes_.emplace_back();
  n.begin = pos;
  n.kind = Kind::String;
  bool escaped = false;
  if (!string_at(pos, escaped)) return false;
  nodes_[index].escaped = escaped;
  nodes_[index].end = pos;
  return true;
}

bool JsonTape::value(std::size_t& pos, std::size_t depth, std::uint32_t& index) {
  const std::string_view s = text_;
  if (pos >= s.size() || depth > kMaxDepth) return false;
  index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_.back().begin = pos;
  const char c = s[pos];
  auto literal = [&](std::string_view word, Kind kind) {
    if (s.substr(pos, word.size()) != word) return false;
    pos += word.size();
    nodes_[index].kind = kind;
    return true;
  };
  bool ok = true;
  switch (c) {
    case '"': {
      bool escaped = false;
      ok = string_at(pos, escaped);
      nodes_[index].kind = Kind::String;
      nodes_[index].escaped = escaped;
      break;
    }
    case 'n': ok = literal("null", Kind::Null); break;
    case 't': ok = literal("true", Kind::True); break;
    case 'f': ok = literal("false", Kind::False); break;
    case '[':
    case '{': {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      nodes_[index].kind = object ? Kind::Object : Kind::Array;
      ++pos;
      while (pos < s.size() && is_ws(s[pos])) ++pos;
      if (pos < s.size() && s[pos] == close) {
        ++pos;
        break;
      }
      nodes_[index].has_children = true;
      std::uint32_t previous = kNone;
      for (;;) {
        std::uint32_t child = 0;
        if (object) {
          if (pos >= s.size() || s[pos] != '"' || !key(pos, child)) return false;
          if (previous != kNone) nodes_[previous].next = child;
          previous = child;
          while (pos < s.size() && is_ws(s[pos])) ++pos;
          if (pos >= s.size() || s[pos] != ':') return false;
          ++pos;
          while (pos < s.size() && is_ws(s[pos])) ++pos;
        }
        if (!value(pos, depth + 1, child)) return false;
        if (previous != kNone) nodes_[previous].next = child;
        previous = child;
        while (pos < s.size() && is_ws(s[pos])) ++pos;
        if (pos >= s.size()) return false;
        if (s[pos] == ',') {
          ++pos;
          while (pos < s.size() && is_ws(s[pos])) ++pos;
          continue;
        }
        if (s[pos] != close) return false;
        ++pos;
        break;
      }
      break;
    }
    default: {
      bool integer = false;
      ok = number_at(pos, integer);
      nodes_[index].kind = Kind::Number;
      nodes_[index].integer = integer;
    }
  }
  if (!ok) return false;
  nodes_[index].end = pos;
  return true;
}

std::uint32_t JsonTape::first_child(std::uint32_t i) const {
  return nodes_[i].has_children ? i + 1 : kNone;
}

std::string JsonTape::string(std::uint32_t i) const {
  const Node& n = nodes_[i];
  const std::string_view body = text_.substr(n.begin + 1, n.end - n.begin - 2);
  if (!n.escaped) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (std::size_t k = 0; k < body.size();) {
    const std::size_t slash = body.find('\\', k);
    if (slash == std::string_view::npos) {
      out.append(body.substr(k));
      break;
    }
    out.append(body.substr(k, slash - k));
    const char e = body[slash + 1];
    k = slash + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = static_cast<char32_t>(hex4(body, k));
        k += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // validated: a low surrogate follows
          const auto low = static_cast<char32_t>(hex4(body, k + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          k += 6;
        }
        text::utf8::append(out, cp);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
  }
  return out;
}

std::optional<std::uint64_t> JsonTape::unsigned_value(std::uint32_t i) const {
  const Node& n = nodes_[i];
  if (n.kind != Kind::Number || !n.integer) return std::nullopt;
  std::string_view digits = raw(i);
  if (!digits.empty() && digits.front() == '-') {
    // "-0" is the integer 0; any other negative number is not unsigned.
    return digits == "-0" ? std::optional<std::uint64_t>(0) : std::nullopt;
  }
  std::uint64_t v = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;  // too large: read as a float elsewhere
    v = v * 10 + d;
  }
  return v;
}

std::string_view JsonTape::raw(std::uint32_t i) const {
  return text_.substr(nodes_[i].begin, nodes_[i].end - nodes_[i].begin);
}

}  // namespace app_core::file_ops::agent_detail
