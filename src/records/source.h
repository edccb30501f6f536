// Internal to the records library: the value readers (JSON text and parsed
// values) and the writer behind the codecs. Not for use outside src/records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace records {

// Deepest nesting of arrays and objects a reader accepts: the array or
// object that would open a 128th level fails.
inline constexpr int kMaxDepth = 127;

// Thrown inside the library only; the public functions turn it into the
// error side of their Result.
struct ReadFailure {
  std::string message;
};

// A JSON value being read, one token at a time. Every value is started with
// begin(); an array's elements are walked with next_element() and an
// object's members with next_key(), each followed by begin() of the value.
class Source {
 public:
  virtual ~Source() = default;

  virtual Kind begin() = 0;
  virtual bool next_element() = 0;
  virtual bool next_key() = 0;
  // Closes an array of which a fixed number of elements has been read;
  // more elements are an error.
  virtual void end_fixed(std::size_t elements_read) = 0;
  // Skips the rest of a value begun with kind `k`.
  virtual void skip(Kind k);
  // Skips a whole value that no field asked for: it is not examined, so it
  // may nest to any depth (text is still checked for its syntax).
  virtual void skip_value() { skip(begin()); }
  // Member or element count of the object or array just begun, when known
  // without reading it (a parsed value); -1 otherwise.
  virtual std::ptrdiff_t container_size() const { return -1; }

  virtual std::string_view key() const = 0;
  virtual std::string_view string_value() const = 0;
  virtual void take_string(std::string& out) = 0;

  // Fails with `message`, to which a text reader adds " at line L column C":
  // the position of the last character read.
  [[noreturn]] virtual void fail(std::string message) = 0;
  // Fails for the key just read; a text reader names the key's closing
  // quote and, for a duplicate field, any blanks after it, not the ":" (an
  // enumeration's variant read from a key names the quote alone).
  [[noreturn]] virtual void fail_at_key(std::string message, bool blanks_after = true) {
    (void)blanks_after;
    fail(std::move(message));
    __builtin_unreachable();
  }
  [[noreturn]] void fail_type(Kind found, std::string_view expected);
  [[noreturn]] void fail_length(std::size_t length, std::string_view expected);
  // "floating point `5.0`", "string \"a\"", "map", ...
  std::string describe(Kind found) const;

  bool bool_value = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  // Integer errors name "usize" while set (see FieldSpec::usize).
  bool usize = false;

  // The value read lies inside `levels` arrays or objects already (a
  // command argument inside the call's arguments object); they count
  // towards the nesting limit.
  void nest_within(int levels) { depth_ = levels; }

 protected:
  void enter();  // counts depth; fails beyond kMaxDepth unless skipping
  // A text reader fails a wrong type found at "[" or "{" before the bracket:
  // only the value's first token was looked at, not read.
  [[noreturn]] virtual void fail_before_value(std::string message) {
    fail(std::move(message));
    __builtin_unreachable();
  }
  int depth_ = 0;
  bool unlimited_depth_ = false;
};

// Reads every kind of value the codecs know from a source.
template <class J>
void build_json(Source& s, Kind k, J& out);

// Walks JSON text with the library's lexer. Positions are those of the last
// character read.
std::unique_ptr<Source> make_text_source(std::string_view text);
// Throws unless only white space follows the value.
void finish_text(Source& s);

// Walks an already parsed value.
std::unique_ptr<Source> make_value_source(const Json& value);
std::unique_ptr<Source> make_value_source(const nlohmann::json& value);

// Compact or pretty JSON output into a string.
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void unsigned_int(uint64_t v);
  void signed_int(int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);

  void begin_array() { open('['); }
  void next_element() { member(); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void key(std::string_view k) {
    member();
    string(k);
    out_ += pretty_ ? ": " : ":";
  }
  void end_object() { close('}'); }

 private:
  void open(char c) {
    out_ += c;
    empty_.push_back(1);
  }
  void member();
  void close(char c);
  void newline();

  std::string& out_;
  bool pretty_;
  std::vector<uint8_t> empty_;  // per open container: nothing written yet
};

// Writes a parsed value by the records' rules.
template <class J>
void write_json(Writer& w, const J& value);

}  // namespace records
