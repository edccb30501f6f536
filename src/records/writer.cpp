// JSON output: escaping, numbers, the compact and the pretty layout.
#include <charconv>
#include <cmath>

#include "records/source.h"

namespace records {

namespace {

// Float text from the shortest round-trip digits: positional notation for
// ordinary magnitudes (integral values keep ".0"), exponent form otherwise.
// `max_int_digits` and `min_exp` bound the positional range (16 and -5 for
// 64-bit floats, 13 and -6 for 32-bit ones).
template <class F>
std::string format_float(F value, int max_int_digits, int min_exp) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";

  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.digits * 10^kk
  if (length <= kk && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_int_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (min_exp < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at p (0 when invalid).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && p[1] < 0xa0) return 0;   // overlong
    if (c == 0xed && p[1] >= 0xa0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && p[1] < 0x90) return 0;
    if (c == 0xf4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string format_f64(double value) { return format_float(value, 16, -5); }
std::string format_f32(float value) { return format_float(value, 13, -6); }

void Writer::unsigned_int(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::signed_int(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  // Integral values of ordinary size are the common case: write them directly.
  if (v == std::trunc(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
    signed_int(static_cast<int64_t>(v));
    out_ += ".0";
    return;
  }
  out_ += format_f64(v);
}

void Writer::f32(float v) { out_ += format_f32(v); }

// Escapes only what JSON requires: the quotation mark, the reverse solidus and
// control characters. Bytes that are not valid UTF-8 become U+FFFD so the
// output is always valid JSON.
void Writer::string(std::string_view v) {
  out_ += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const auto* end = p + v.size();
  const auto* run = p;
  auto flush = [&](const unsigned char* upto) {
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = utf8_sequence(p, end)) {
        p += n;
        continue;
      }
      flush(p);
      out_ += "\xEF\xBF\xBD";
      run = ++p;
      continue;
    }
    flush(p);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xf];
    }
    run = ++p;
  }
  flush(p);
  out_ += '"';
}

void Writer::member() {
  if (empty_.back()) {
    empty_.back() = 0;
  } else {
    out_ += ',';
  }
  if (pretty_) newline();
}

void Writer::close(char c) {
  const bool was_empty = empty_.back() != 0;
  empty_.pop_back();
  if (pretty_ && !was_empty) newline();
  out_ += c;
}

void Writer::newline() {
  out_ += '\n';
  out_.append(empty_.size() * 2, ' ');
}

namespace {

template <class J>
void write_scalar(Writer& w, const J& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::boolean: w.boolean(value.template get<bool>()); return;
    case nlohmann::detail::value_t::number_unsigned: w.unsigned_int(value.template get<uint64_t>()); return;
    case nlohmann::detail::value_t::number_integer: w.signed_int(value.template get<int64_t>()); return;
    case nlohmann::detail::value_t::number_float: w.f64(value.template get<double>()); return;
    case nlohmann::detail::value_t::string: w.string(value.template get_ref<const std::string&>()); return;
    default: w.null(); return;  // null, discarded, binary
  }
}

}  // namespace

// Walks the value with a stack of its own: values built from outside input
// may nest deeper than the call stack allows.
template <class J>
void write_json(Writer& w, const J& value) {
  struct Frame {
    const J* container;
    typename J::const_iterator it;
  };
  std::vector<Frame> stack;
  const J* next = &value;
  for (;;) {
    if (next != nullptr) {
      if (next->is_array() || next->is_object()) {
        next->is_array() ? w.begin_array() : w.begin_object();
        stack.push_back(Frame{next, next->cbegin()});
      } else {
        write_scalar(w, *next);
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      top.container->is_array() ? w.end_array() : w.end_object();
      stack.pop_back();
      continue;
    }
    if (top.container->is_array()) {
      w.next_element();
    } else {
      w.key(top.it.key());
    }
    next = &top.it.value();
    ++top.it;
  }
}

template void write_json<Json>(Writer&, const Json&);
template void write_json<nlohmann::json>(Writer&, const nlohmann::json&);

std::string dump(const Json& value) {
  std::string out;
  Writer w(out, false);
  write_json(w, value);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  Writer w(out, true);
  write_json(w, value);
  return out;
}

}  // namespace records
