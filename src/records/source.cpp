// The two value readers: JSON text (through nlohmann's lexer, so that the
// reader sees duplicate keys, the end of every array and the position of
// every token) and already parsed values.
#include "records/source.h"

#include <fmt/format.h>

#include <cmath>

#include "runtime/log.h"

namespace records {

// ---------------------------------------------------------------------------
// Source
// ---------------------------------------------------------------------------

void Source::skip(Kind k) {
  if (k == Kind::Array) {
    while (next_element()) skip(begin());
  } else if (k == Kind::Object) {
    while (next_key()) skip(begin());
  }
}

void Source::enter() {
  if (++depth_ > kMaxDepth && !unlimited_depth_) fail("recursion limit exceeded");
}

std::string Source::describe(Kind found) const {
  switch (found) {
    case Kind::Null: return "null";
    case Kind::Bool: return bool_value ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", signed_value);
    case Kind::Float:
      if (std::isnan(float_value)) return "floating point `NaN`";
      if (std::isinf(float_value)) return float_value > 0 ? "floating point `inf`" : "floating point `-inf`";
      return fmt::format("floating point `{}`", format_f64(float_value));
    case Kind::String: return "string " + logging::quoted(string_value());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

void Source::fail_type(Kind found, std::string_view expected) {
  std::string message = fmt::format("invalid type: {}, expected {}", describe(found), expected);
  if (found == Kind::Array || found == Kind::Object) fail_before_value(std::move(message));
  fail(std::move(message));
  __builtin_unreachable();
}

void Source::fail_length(std::size_t length, std::string_view expected) {
  fail(fmt::format("invalid length {}, expected {}", length, expected));
  __builtin_unreachable();
}

// ---------------------------------------------------------------------------
// JSON text
// ---------------------------------------------------------------------------

namespace {

using InputAdapter = decltype(nlohmann::detail::input_adapter(static_cast<const char*>(nullptr),
                                                              static_cast<const char*>(nullptr)));
using Lexer = nlohmann::detail::lexer<Json, InputAdapter>;
using Token = Lexer::token_type;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Positions: a message names the line and column of the last character
// read. Where the reader stopped at a character it did not expect (a
// syntax error, trailing characters), that character counts as read; a
// value's own errors (wrong type, duplicate or missing field) name the end
// of what was read for it.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text)
      : text_(text),
        lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()), false) {}

  Kind begin() override {
    switch (next()) {
      case Token::literal_null: return Kind::Null;
      case Token::literal_true: bool_value = true; return Kind::Bool;
      case Token::literal_false: bool_value = false; return Kind::Bool;
      case Token::value_unsigned: unsigned_value = lexer_.get_number_unsigned(); return Kind::Unsigned;
      case Token::value_integer:  // "-0" is the integer 0
        signed_value = lexer_.get_number_integer();
        if (signed_value == 0) {
          unsigned_value = 0;
          return Kind::Unsigned;
        }
        return Kind::Signed;
      case Token::value_float:
        float_value = lexer_.get_number_float();
        if (!std::isfinite(float_value)) fail("number out of range");
        return Kind::Float;
      case Token::value_string: return Kind::String;
      case Token::begin_array: open(); return Kind::Array;
      case Token::begin_object: open(); return Kind::Object;
      case Token::end_of_input: fail_at_token("EOF while parsing a value");
      default: fail_at_token("expected value");
    }
  }

  bool next_element() override {
    Token t = next();
    if (first_.back()) {
      first_.back() = 0;
      if (t == Token::end_array) return close();
      push_back(t);
      return true;
    }
    if (t == Token::end_array) return close();
    if (t == Token::value_separator) {
      Token value = next();
      if (value == Token::end_array) fail_at_token("trailing comma");
      push_back(value);
      return true;
    }
    if (t == Token::end_of_input) fail_at_token("EOF while parsing a list");
    fail_at_token("expected `,` or `]`");
  }

  bool next_key() override {
    Token t = next();
    if (first_.back()) {
      first_.back() = 0;
      if (t == Token::end_object) return close();
    } else {
      if (t == Token::end_object) return close();
      if (t == Token::end_of_input) fail_at_token("EOF while parsing an object");
      if (t != Token::value_separator) fail_at_token("expected `,` or `}`");
      t = next();
      if (t == Token::end_object) fail_at_token("trailing comma");
    }
    if (t != Token::value_string) {
      if (t == Token::end_of_input) fail_at_token("EOF while parsing an object");
      fail_at_token("key must be a string");
    }
    key_ = std::move(lexer_.get_string());
    key_end_ = consumed();
    t = next();
    if (t != Token::name_separator) {
      if (t == Token::end_of_input) fail_at_token("EOF while parsing an object");
      fail_at_token("expected `:`");
    }
    return true;
  }

  void end_fixed(std::size_t) override {
    Token t = scan_any();
    if (t == Token::end_array) {
      close();
      return;
    }
    if (t == Token::value_separator && scan_any() == Token::end_array) fail_at_token("trailing comma");
    if (t == Token::end_of_input) fail_at_token("EOF while parsing a list");
    fail_at_token("trailing characters");
  }

  // Walks the value without recursion and without a depth limit.
  void skip_value() override {
    unlimited_depth_ = true;
    Kind k = begin();
    if (k == Kind::Array || k == Kind::Object) {
      std::vector<uint8_t> objects{k == Kind::Object};
      while (!objects.empty()) {
        if (!(objects.back() ? next_key() : next_element())) {
          objects.pop_back();
          continue;
        }
        const Kind v = begin();
        if (v == Kind::Array || v == Kind::Object) objects.push_back(v == Kind::Object);
      }
    }
    unlimited_depth_ = false;
  }

  std::string_view key() const override { return key_; }
  std::string_view string_value() const override {
    return const_cast<Lexer&>(lexer_).get_string();
  }
  void take_string(std::string& out) override { out = std::move(lexer_.get_string()); }

  [[noreturn]] void fail(std::string message) override { fail_at(consumed(), std::move(message)); }

  [[noreturn]] void fail_at_key(std::string message, bool blanks_after) override {
    std::size_t end = key_end_;
    while (blanks_after && end < text_.size() && is_blank(text_[end])) ++end;
    fail_at(end, std::move(message));
  }

  void finish() {
    // Anything after the value is refused, a NUL byte included (the lexer
    // alone would take a NUL for the end of the input).
    std::size_t i = consumed();
    while (i < text_.size() && is_blank(text_[i])) ++i;
    if (i < text_.size()) fail_at(i + 1, "trailing characters");
  }

 private:
  [[noreturn]] void fail_before_value(std::string message) override {
    fail_at(token_start_, std::move(message));
  }

  // Fails naming the first character of the token last scanned (the end of
  // the text when there was none).
  [[noreturn]] void fail_at_token(std::string message) {
    fail_at(std::min(token_start_ + 1, text_.size()), std::move(message));
  }

  // `end` bytes have been read: the line and column of the last of them
  // (column 0 right after a line break), counted here from the byte offset
  // since the lexer's own column is lost when it steps back over a line
  // break after a number.
  [[noreturn]] void fail_at(std::size_t end, std::string message) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw ReadFailure{fmt::format("{} at line {} column {}", message, line, end - line_start)};
  }

  // Bytes read so far (the lexer counts one beyond the end at its end).
  std::size_t consumed() const { return std::min(lexer_.get_position().chars_read_total, text_.size()); }

  Token scan() {
    std::size_t i = consumed();
    // The lexer would pass over a byte-order mark; JSON text has none.
    if (i == 0 && text_.starts_with("\xEF\xBB\xBF")) fail_at(1, "expected value");
    while (i < text_.size() && is_blank(text_[i])) ++i;
    token_start_ = i;
    return lexer_.scan();
  }

  Token next() {
    if (has_lookahead_) {
      has_lookahead_ = false;
      return lookahead_;
    }
    Token t = scan();
    if (t == Token::parse_error) fail_lexer();
    return t;
  }
  // The next token, where anything but the expected one is an error of the
  // caller's choosing (a lexer error included).
  Token scan_any() {
    if (has_lookahead_) {
      has_lookahead_ = false;
      return lookahead_;
    }
    return scan();
  }

  // The lexer stops at the byte it refuses. Bytes that are not UTF-8 are
  // only found refused once the run of plain characters they stand in has
  // been read, up to the closing quote (or the next escape).
  [[noreturn]] void fail_lexer() {
    std::string message = lexer_.get_error_message();
    std::size_t end = consumed();
    if (message.find("UTF-8") != std::string::npos) {
      while (end > 0 && end < text_.size() && text_[end - 1] != '"' && text_[end - 1] != '\\') ++end;
    }
    fail_at(end, std::move(message));
  }

  void push_back(Token t) {
    lookahead_ = t;
    has_lookahead_ = true;
  }
  void open() {
    enter();
    first_.push_back(1);
  }
  bool close() {
    first_.pop_back();
    --depth_;
    return false;
  }

  std::string_view text_;
  Lexer lexer_;
  Token lookahead_ = Token::uninitialized;
  bool has_lookahead_ = false;
  std::vector<uint8_t> first_;  // per open container: no member read yet
  std::string key_;
  std::size_t key_end_ = 0;      // bytes read up to the last key's closing quote
  std::size_t token_start_ = 0;  // offset of the first byte of the last token scanned
};

// ---------------------------------------------------------------------------
// Parsed values
// ---------------------------------------------------------------------------

template <class J>
class ValueSource final : public Source {
 public:
  explicit ValueSource(const J& root) : current_(&root) {}

  Kind begin() override {
    const J& v = *current_;
    switch (v.type()) {
      case nlohmann::detail::value_t::boolean:
        bool_value = v.template get_ref<const typename J::boolean_t&>();
        return Kind::Bool;
      case nlohmann::detail::value_t::number_unsigned:
        unsigned_value = v.template get_ref<const typename J::number_unsigned_t&>();
        return Kind::Unsigned;
      case nlohmann::detail::value_t::number_integer:
        signed_value = v.template get_ref<const typename J::number_integer_t&>();
        if (signed_value >= 0) {
          unsigned_value = static_cast<uint64_t>(signed_value);
          return Kind::Unsigned;
        }
        return Kind::Signed;
      case nlohmann::detail::value_t::number_float:
        float_value = v.template get_ref<const typename J::number_float_t&>();
        return Kind::Float;
      case nlohmann::detail::value_t::string:
        string_ = &v.template get_ref<const std::string&>();
        return Kind::String;
      case nlohmann::detail::value_t::array:
      case nlohmann::detail::value_t::object:
        enter();
        frames_.push_back(Frame{&v, v.cbegin(), v.cend()});
        return v.is_array() ? Kind::Array : Kind::Object;
      default:  // null, discarded, binary
        return Kind::Null;
    }
  }

  bool next_element() override {
    Frame& f = frames_.back();
    if (f.it == f.end) return close();
    current_ = &*f.it;
    ++f.it;
    return true;
  }

  bool next_key() override {
    Frame& f = frames_.back();
    if (f.it == f.end) return close();
    key_ = f.it.key();
    current_ = &f.it.value();
    ++f.it;
    return true;
  }

  void skip_value() override {}  // the value is passed over unseen

  void end_fixed(std::size_t elements_read) override {
    Frame& f = frames_.back();
    if (f.it != f.end) fail_length(f.container->size(), "fewer elements in array");
    close();
  }

  void skip(Kind k) override {
    if (k == Kind::Array || k == Kind::Object) close();
  }

  std::ptrdiff_t container_size() const override {
    return static_cast<std::ptrdiff_t>(frames_.back().container->size());
  }

  std::string_view key() const override { return key_; }
  std::string_view string_value() const override { return *string_; }
  void take_string(std::string& out) override { out = *string_; }

  [[noreturn]] void fail(std::string message) override { throw ReadFailure{std::move(message)}; }

 private:
  struct Frame {
    const J* container;
    typename J::const_iterator it;
    typename J::const_iterator end;
  };
  bool close() {
    frames_.pop_back();
    --depth_;
    return false;
  }

  const J* current_;
  const std::string* string_ = nullptr;
  std::string_view key_;
  std::vector<Frame> frames_;
};

}  // namespace

std::unique_ptr<Source> make_text_source(std::string_view text) {
  return std::make_unique<TextSource>(text);
}

void finish_text(Source& s) { static_cast<TextSource&>(s).finish(); }

std::unique_ptr<Source> make_value_source(const Json& value) {
  return std::make_unique<ValueSource<Json>>(value);
}
std::unique_ptr<Source> make_value_source(const nlohmann::json& value) {
  return std::make_unique<ValueSource<nlohmann::json>>(value);
}

template <class J>
void build_json(Source& s, Kind k, J& out) {
  switch (k) {
    case Kind::Null: out = nullptr; return;
    case Kind::Bool: out = s.bool_value; return;
    case Kind::Unsigned: out = s.unsigned_value; return;
    case Kind::Signed: out = s.signed_value; return;
    case Kind::Float: out = s.float_value; return;
    case Kind::String: {
      std::string text;
      s.take_string(text);
      out = std::move(text);
      return;
    }
    case Kind::Array:
      out = J::array();
      while (s.next_element()) {
        out.push_back(J());
        build_json(s, s.begin(), out.back());
      }
      return;
    case Kind::Object:
      out = J::object();
      while (s.next_key()) {
        // A repeated key keeps its first place and takes the later value.
        J& slot = out[std::string(s.key())];
        build_json(s, s.begin(), slot);
      }
      return;
  }
}

template void build_json<Json>(Source&, Kind, Json&);
template void build_json<nlohmann::json>(Source&, Kind, nlohmann::json&);

}  // namespace records
