#include "app_core/file_ops/agent_json_tape.h"

#include "app_core/file_ops/agent_sessions_detail.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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
    const std::size_t len = utf8_sequence(s, at);
    return len == 0 ? kBadString : at + len;
  }
  return at + 1;
}

}  // namespace

bool JsonTape::string_at(std::size_t& pos, bool& escaped) {
  // pos is at the opening quote.
  const std::string_view s = text_;
  std::size_t i = pos + 1;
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
  pos = i;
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
          if (pos >= s.size() || s[pos] != '"' || !value(pos, depth + 1, child)) return false;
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

bool JsonTape::equals(std::uint32_t string_node, std::string_view expected) const {
  const Node& n = nodes_[string_node];
  if (!n.escaped) return text_.substr(n.begin + 1, n.end - n.begin - 2) == expected;
  return string(string_node) == expected;
}

std::optional<std::uint32_t> JsonTape::member(std::uint32_t object, std::string_view key) const {
  if (nodes_[object].kind != Kind::Object) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (std::uint32_t k = first_child(object); k != kNone;) {
    const std::uint32_t v = nodes_[k].next;
    if (equals(k, key)) found = v;
    k = nodes_[v].next;
  }
  return found;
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
        append_utf8(out, cp);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
  }
  return out;
}

std::optional<std::string> JsonTape::string_member(std::uint32_t object,
                                                   std::string_view key) const {
  const auto v = member(object, key);
  if (!v || nodes_[*v].kind != Kind::String) return std::nullopt;
  return string(*v);
}

bool JsonTape::string_member_is(std::uint32_t object, std::string_view key,
                                std::string_view expected) const {
  const auto v = member(object, key);
  return v && nodes_[*v].kind == Kind::String && equals(*v, expected);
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
