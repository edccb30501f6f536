// Reading and writing of every value type, records and enumerations, the
// top-level readers and writers, and command-argument reading.
#include <fmt/format.h>

#include <limits>

#include "records/nesting.h"
#include "records/source.h"

namespace records {

// ---------------------------------------------------------------------------
// JsonValue
// ---------------------------------------------------------------------------

JsonValue::JsonValue() : value_(std::make_unique<Json>()) {}
JsonValue::JsonValue(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonValue::JsonValue(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
// Copies through get(), so copying a moved-from value gives a null value instead of dereferencing
// an empty pointer.
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<Json>(other.get())) {}
// Leaves the other value with an empty pointer. Both forms of get() allow for that, so a
// moved-from value can still be read, copied, compared and assigned.
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::move(other.value_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = std::make_unique<Json>(other.get());
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  value_ = std::move(other.value_);
  return *this;
}
JsonValue::~JsonValue() = default;

// A moved-from value reads as null from one shared constant, without an allocation.
const Json& JsonValue::get() const {
  static const Json null_value;
  return value_ ? *value_ : null_value;
}
// The caller may write through this reference, so a moved-from value gets a Json of its own here;
// the shared null of the const form must not be handed out.
Json& JsonValue::get() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}
bool JsonValue::is_null() const { return get().is_null(); }
bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

// ---------------------------------------------------------------------------
// Plain values
// ---------------------------------------------------------------------------

namespace {

// Reads an integer that must fit U. With U = uint8_t, 255 passes and 300 fails with "invalid
// value: integer `300`, expected u8". The usize flag changes only the type named in the message;
// the range stays that of U. The fail calls leave by exception, which is why no return follows
// them.
template <class U>
U read_unsigned(Source& s, Kind k, const char* name) {
  const char* wanted = s.usize ? "usize" : name;
  if (k == Kind::Unsigned) {
    if (s.unsigned_value > std::numeric_limits<U>::max())
      s.fail(fmt::format("invalid value: integer `{}`, expected {}", s.unsigned_value, wanted));
    return static_cast<U>(s.unsigned_value);
  }
  // Every Signed number is refused, whatever its value, so a source has to report a non-negative
  // integer as Unsigned for it to be accepted here.
  if (k == Kind::Signed)
    s.fail(fmt::format("invalid value: integer `{}`, expected {}", s.signed_value, wanted));
  s.fail_type(k, wanted);
}

template <class I>
I read_signed(Source& s, Kind k, const char* name) {
  if (k == Kind::Unsigned) {
    // The limit is widened to uint64_t so that both sides compare as unsigned. It is never
    // negative, so the cast loses nothing: for int8_t, 127 passes and 128 is refused.
    if (s.unsigned_value > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      s.fail(fmt::format("invalid value: integer `{}`, expected {}", s.unsigned_value, name));
    return static_cast<I>(s.unsigned_value);
  }
  if (k == Kind::Signed) {
    if (s.signed_value < std::numeric_limits<I>::min() || s.signed_value > std::numeric_limits<I>::max())
      s.fail(fmt::format("invalid value: integer `{}`, expected {}", s.signed_value, name));
    return static_cast<I>(s.signed_value);
  }
  s.fail_type(k, name);
}

// Integers are accepted for a floating-point target, and no range or precision check is made. A
// large one may be rounded: 9007199254740993 read into a double becomes 9007199254740992.
template <class F>
F read_float(Source& s, Kind k, const char* name) {
  switch (k) {
    case Kind::Unsigned: return static_cast<F>(s.unsigned_value);
    case Kind::Signed: return static_cast<F>(s.signed_value);
    case Kind::Float: return static_cast<F>(s.float_value);
    default: s.fail_type(k, name);
  }
}

// Defines CodecFor<T>::get() around one function-local static, so every caller shares the same
// Codec and its first construction is thread-safe. The name is pasted into the lambda as a
// literal, so the lambda needs no capture.
#define VELM_INT_CODEC(T, reader, name, write_call)                                     \
  const Codec& CodecFor<T>::get() {                                                     \
    static const Codec c{                                                               \
        [](Source& s, Kind k, void* out) { *static_cast<T*>(out) = reader<T>(s, k, name); }, \
        [](Writer& w, const void* in) { w.write_call(*static_cast<const T*>(in)); }};   \
    return c;                                                                           \
  }

}  // namespace

// On 64-bit Linux the 64-bit fixed-width types are long, so long long and unsigned long long are
// separate types and need entries of their own. Where the two coincide, these would be duplicate
// definitions.
VELM_INT_CODEC(uint8_t, read_unsigned, "u8", unsigned_int)
VELM_INT_CODEC(uint16_t, read_unsigned, "u16", unsigned_int)
VELM_INT_CODEC(uint32_t, read_unsigned, "u32", unsigned_int)
VELM_INT_CODEC(uint64_t, read_unsigned, "u64", unsigned_int)
VELM_INT_CODEC(int8_t, read_signed, "i8", signed_int)
VELM_INT_CODEC(int16_t, read_signed, "i16", signed_int)
VELM_INT_CODEC(int32_t, read_signed, "i32", signed_int)
VELM_INT_CODEC(int64_t, read_signed, "i64", signed_int)
VELM_INT_CODEC(long long, read_signed, "i64", signed_int)
VELM_INT_CODEC(unsigned long long, read_unsigned, "u64", unsigned_int)
VELM_INT_CODEC(float, read_float, "f32", f32)
VELM_INT_CODEC(double, read_float, "f64", f64)
#undef VELM_INT_CODEC

const Codec& CodecFor<bool>::get() {
  static const Codec c{[](Source& s, Kind k, void* out) {
                         // Numbers and strings are not converted: 0 or "true" is a type error.
                         if (k != Kind::Bool) s.fail_type(k, "a boolean");
                         *static_cast<bool*>(out) = s.bool_value;
                       },
                       [](Writer& w, const void* in) { w.boolean(*static_cast<const bool*>(in)); }};
  return c;
}

const Codec& CodecFor<std::string>::get() {
  static const Codec c{[](Source& s, Kind k, void* out) {
                         if (k != Kind::String) s.fail_type(k, "a string");
                         s.take_string(*static_cast<std::string*>(out));
                       },
                       [](Writer& w, const void* in) { w.string(*static_cast<const std::string*>(in)); }};
  return c;
}

const Codec& CodecFor<Json>::get() {
  static const Codec c{
      [](Source& s, Kind k, void* out) { build_json(s, k, *static_cast<Json*>(out)); },
      [](Writer& w, const void* in) { write_json(w, *static_cast<const Json*>(in)); }};
  return c;
}

const Codec& CodecFor<nlohmann::json>::get() {
  static const Codec c{
      [](Source& s, Kind k, void* out) { build_json(s, k, *static_cast<nlohmann::json*>(out)); },
      [](Writer& w, const void* in) { write_json(w, *static_cast<const nlohmann::json*>(in)); }};
  return c;
}

const Codec& CodecFor<JsonValue>::get() {
  // The mutable get() creates the Json first if the target was moved from, so there is always an
  // object to fill.
  static const Codec c{
      [](Source& s, Kind k, void* out) { build_json(s, k, static_cast<JsonValue*>(out)->get()); },
      [](Writer& w, const void* in) { write_json(w, static_cast<const JsonValue*>(in)->get()); }};
  return c;
}

// ---------------------------------------------------------------------------
// Composite values
// ---------------------------------------------------------------------------

namespace detail {

void write_null(Writer& w) { w.null(); }
void begin_array(Writer& w) { w.begin_array(); }
void next_element(Writer& w) { w.next_element(); }
void end_array(Writer& w) { w.end_array(); }
void begin_object(Writer& w) { w.begin_object(); }
void write_key(Writer& w, std::string_view key) { w.key(key); }
void end_object(Writer& w) { w.end_object(); }

// Fills a container whose type is known only to the two callbacks: emplace adds an element and
// returns its address, and the codec reads straight into it. The address is used only until the
// next emplace, since growth may move the elements. After a failure the container keeps what was
// read so far, including the element that failed.
void read_sequence(Source& s, Kind k, void* vec, void* (*emplace)(void*),
                   void (*reserve)(void*, std::size_t), const Codec& elem) {
  if (k != Kind::Array) s.fail_type(k, "a sequence");
  // The size is only a hint for reserving. A source that cannot tell it beforehand gives a
  // negative number, and the loop below does not depend on it.
  if (const auto size = s.container_size(); size > 0) reserve(vec, static_cast<std::size_t>(size));
  while (s.next_element()) {
    void* slot = emplace(vec);
    elem.read(s, s.begin(), slot);
  }
}

// std::vector<bool> packs its elements into bits, so there is no bool whose address the codec
// could take. Each value goes through a local instead. The vector is not cleared first: new values
// follow those it holds.
void read_bool_sequence(Source& s, Kind k, std::vector<bool>& out) {
  if (k != Kind::Array) s.fail_type(k, "a sequence");
  const Codec& elem = codec_of<bool>();
  while (s.next_element()) {
    bool v = false;
    elem.read(s, s.begin(), &v);
    out.push_back(v);
  }
}

FixedDesc make_fixed_desc(std::vector<std::pair<const Codec*, std::size_t>> elements) {
  FixedDesc d;
  // The size has to be read before the vector is moved from in the next step.
  d.expected = fmt::format("a tuple of size {}", elements.size());
  d.elements = std::move(elements);
  return d;
}

// Reads an array of exactly the described length, each element at its own byte offset from `out`.
// For a tuple of size 2, the text [7] fails at i = 1, the number of elements that were there.
void read_fixed(Source& s, Kind k, void* out, const FixedDesc& desc) {
  if (k != Kind::Array) s.fail_type(k, desc.expected);
  auto* base = static_cast<char*>(out);
  for (std::size_t i = 0; i < desc.elements.size(); ++i) {
    if (!s.next_element()) s.fail_length(i, desc.expected);
    const auto& [codec, offset] = desc.elements[i];
    codec->read(s, s.begin(), base + offset);
  }
  // The loop asks for no element beyond the last one wanted, so the end of the array has not been
  // met yet; end_fixed deals with what follows.
  s.end_fixed(desc.elements.size());
}

void write_fixed(Writer& w, const void* in, const FixedDesc& desc) {
  const auto* base = static_cast<const char*>(in);
  w.begin_array();
  for (const auto& [codec, offset] : desc.elements) {
    w.next_element();
    codec->write(w, base + offset);
  }
  w.end_array();
}

// Reads any keys, asking `slot` for the address of each value. Unlike read_record it makes no
// check for a repeated key: what happens to one is up to the callback.
void read_map(Source& s, Kind k, void* map, void* (*slot)(void*, std::string&&),
              const Codec& value) {
  if (k != Kind::Object) s.fail_type(k, "a map");
  while (s.next_key()) {
    // The key is copied into a string of its own before the value is read, so the map never
    // depends on the source's view of it.
    void* target = slot(map, std::string(s.key()));
    value.read(s, s.begin(), target);
  }
}

namespace {

void read_field(Source& s, const FieldDesc& f, char* base) {
  // Set afresh for every field, so that one field's flag does not carry over to the next.
  s.usize = f.usize;
  f.codec->read(s, s.begin(), base + f.offset);
}

// Index of the field spelled `key`, trying `hint` first (members usually
// arrive in declaration order).
std::ptrdiff_t find_field(const RecordDesc& desc, std::string_view key, std::size_t hint) {
  const auto& fields = desc.fields;
  // The hint may equal the field count after the last field, hence the bound check. Only the main
  // key is tried here; an alias is found by the loop. With fields a, b, c, reading a sets the hint
  // to 1 and b matches at once.
  if (hint < fields.size() && fields[hint].key == key) return static_cast<std::ptrdiff_t>(hint);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key))
      return static_cast<std::ptrdiff_t>(i);
  return -1;
}

}  // namespace

// Accepts a record as an object, matched by key, or as an array, matched by position. A field with
// has_default that is absent is not touched, so the caller must pass an object that already holds
// its defaults. A failed read may leave some fields written.
void read_record(Source& s, Kind k, void* out, const RecordDesc& desc) {
  auto* base = static_cast<char*>(out);
  const auto& fields = desc.fields;
  // read_field overwrites this flag, also for records nested in this one. Each normal way out
  // restores it for the reader above.
  const bool saved_usize = s.usize;
  if (k == Kind::Object) {
    // Up to 64 fields are tracked on the stack without an allocation; a record of 65 uses the
    // vector.
    bool seen_small[64] = {};
    std::vector<bool> seen_large;
    const bool small = fields.size() <= 64;
    if (!small) seen_large.assign(fields.size(), false);
    auto seen = [&](std::size_t i) -> bool { return small ? seen_small[i] : seen_large[i]; };
    std::size_t hint = 0;
    while (s.next_key()) {
      const std::ptrdiff_t idx = find_field(desc, s.key(), hint);
      if (idx < 0) {
        // An unknown key is allowed, but its value must still be consumed before the next key can
        // be read. The hint stays, so an extra member does not disturb the expected order.
        s.skip_value();
        continue;
      }
      const auto i = static_cast<std::size_t>(idx);
      // Tracked by field and not by spelling, so a key given together with its alias counts as a
      // duplicate too. The message names the main key in either case.
      if (seen(i)) s.fail_at_key(fmt::format("duplicate field `{}`", fields[i].key));
      if (small) {
        seen_small[i] = true;
      } else {
        seen_large[i] = true;
      }
      read_field(s, fields[i], base);
      hint = i + 1;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An absent field without a default is still accepted when its codec has a reset, which puts
      // it into its empty state; otherwise the read fails.
      if (seen(i) || fields[i].has_default) continue;
      if (fields[i].codec->reset == nullptr) s.fail(fmt::format("missing field `{}`", fields[i].key));
      fields[i].codec->reset(base + fields[i].offset);
    }
  } else if (k == Kind::Array) {
    // In the array form only has_default excuses an absent field; reset is not consulted. With
    // three fields of which only the last has a default, two elements are enough, while one fails
    // at index 1.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (s.next_element()) {
        read_field(s, fields[i], base);
        continue;
      }
      // The array ended: the remaining fields need defaults.
      for (std::size_t j = i; j < fields.size(); ++j)
        if (!fields[j].has_default) s.fail_length(j, desc.length_expected);
      s.usize = saved_usize;
      return;
    }
    s.end_fixed(fields.size());
  } else {
    s.fail_type(k, "struct " + desc.name);
  }
  s.usize = saved_usize;
}

void write_record(Writer& w, const void* in, const RecordDesc& desc) {
  const auto* base = static_cast<const char*>(in);
  w.begin_object();
  for (const auto& f : desc.fields) {
    const void* value = base + f.offset;
    // is_none is called only for fields marked skip_if_none, so the codec of such a field must
    // provide it.
    if (f.skip_if_none && f.codec->is_none(value)) continue;
    w.key(f.key);
    f.codec->write(w, value);
  }
  w.end_object();
}

namespace {

// Matches the spelling exactly, case included. `from_key` makes the failure refer to the key just
// read instead of a value. Either failure leaves by exception, so the message is moved from only
// once.
void set_variant(Source& s, std::string_view spelling, void* out, const EnumDesc& desc,
                 void (*set)(void*, int64_t), bool from_key = false) {
  for (const auto& [value, name] : desc.values) {
    if (name == spelling) {
      set(out, value);
      return;
    }
  }
  std::string message = fmt::format("unknown variant `{}`, expected {}", spelling, desc.expected);
  if (from_key) s.fail_at_key(std::move(message), false);
  s.fail(std::move(message));
}

constexpr const char* kSingleKey = "invalid value: map, expected map with a single key";

}  // namespace

// Accepts a variant as a plain string or as an object with that one key and a null value: "fast"
// and {"fast": null} read the same.
void read_enum(Source& s, Kind k, void* out, const EnumDesc& desc, void (*set)(void*, int64_t)) {
  if (k == Kind::String) {
    set_variant(s, s.string_value(), out, desc, set);
    return;
  }
  if (k != Kind::Object) s.fail_type(k, "string or map");
  // A parsed object tells its size first; text is checked as it is read.
  if (const auto size = s.container_size(); size >= 0 && size != 1) s.fail(kSingleKey);
  // Catches the empty object when the source could not tell its size beforehand.
  if (!s.next_key()) s.fail(kSingleKey);
  set_variant(s, s.key(), out, desc, set, true);
  const Kind value = s.begin();
  // The variants carry no data, so null is the only value allowed under the key.
  if (value != Kind::Null) s.fail_type(value, "unit");
  // Asking once more both refuses a second key in text and takes the source past the end of the
  // object.
  if (s.next_key()) s.fail(kSingleKey);
}

// If several spellings share a value, each of them reads, but the first one declared is the one
// written.
void write_enum(Writer& w, int64_t value, const EnumDesc& desc) {
  for (const auto& [v, name] : desc.values) {
    if (v == value) {
      w.string(name);
      return;
    }
  }
  w.null();  // a value outside the declared spellings
}

// ---------------------------------------------------------------------------
// Top level
// ---------------------------------------------------------------------------

void append_value(std::string& out, const Codec& codec, const void* in, bool pretty) {
  Writer w(out, pretty);
  codec.write(w, in);
}

namespace {

// The boundary where exceptions become results: nullopt means success, a string is the error. The
// target is not rolled back on failure, so callers should not use it after an error.
std::optional<std::string> run_reader(Source& s, const Codec& codec, void* out, IntName names,
                                      bool whole_text) {
  try {
    s.usize = names == IntName::Usize;
    codec.read(s, s.begin(), out);
    // Only text can have something after the value; a parsed value is complete in itself.
    if (whole_text) finish_text(s);
    return std::nullopt;
  } catch (ReadFailure& failure) {
    return std::move(failure.message);
  } catch (const std::exception& e) {
    // Not expected (allocation failure, library error): still no exception
    // leaves the library.
    return std::string(e.what());
  }
}

}  // namespace

std::optional<std::string> read_text(std::string_view text, const Codec& codec, void* out) {
  auto source = make_text_source(text);
  return run_reader(*source, codec, out, IntName::Natural, true);
}

std::optional<std::string> read_value(const Json& value, const Codec& codec, void* out, IntName names) {
  auto source = make_value_source(value);
  return run_reader(*source, codec, out, names, false);
}

std::optional<std::string> read_value(const nlohmann::json& value, const Codec& codec, void* out,
                                      IntName names) {
  auto source = make_value_source(value);
  return run_reader(*source, codec, out, names, false);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------

namespace {

// Keeps what follows the last "::", so "app::ui::Size" becomes "Size"; a name without one only
// loses leading spaces.
std::string_view unqualified(std::string_view type_name) {
  if (const auto pos = type_name.rfind("::"); pos != std::string_view::npos)
    type_name.remove_prefix(pos + 2);
  while (!type_name.empty() && type_name.front() == ' ') type_name.remove_prefix(1);
  return type_name;
}

}  // namespace

// Copies the field descriptions, so the array is needed only during the call. For a type Size with
// two fields the length text is "struct Size with 2 elements"; with one field it ends in "1
// element".
RecordDesc build_record_desc(std::string_view type_name, const FieldDesc* fields, std::size_t count) {
  RecordDesc desc;
  desc.fields.assign(fields, fields + count);
  desc.name = std::string(unqualified(type_name));
  desc.length_expected = fmt::format("struct {} with {} element{}", desc.name, desc.fields.size(),
                                     desc.fields.size() == 1 ? "" : "s");
  return desc;
}

// Call it once all values are in place: the text built here is what set_variant shows for an
// unknown spelling. One value gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`.
void finish_enum_desc(EnumDesc& desc, std::string_view type_name) {
  desc.name = std::string(unqualified(type_name));
  const auto& v = desc.values;
  if (v.empty()) {
    desc.expected = "nothing";
  } else if (v.size() == 1) {
    desc.expected = fmt::format("`{}`", v[0].second);
  } else if (v.size() == 2) {
    desc.expected = fmt::format("`{}` or `{}`", v[0].second, v[1].second);
  } else {
    desc.expected = "one of ";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) desc.expected += ", ";
      desc.expected += fmt::format("`{}`", v[i].second);
    }
  }
}

// ---------------------------------------------------------------------------
// Command arguments
// ---------------------------------------------------------------------------

namespace {

// "plugin:llm|llm_chat_text" is named by its bare command.
std::string bare_command(std::string_view command) {
  // Both parts are required: a bar without the prefix, or the prefix without a bar, leaves the
  // name as it is.
  if (command.starts_with("plugin:")) {
    if (const auto bar = command.find('|'); bar != std::string_view::npos) command.remove_prefix(bar + 1);
  }
  return std::string(command);
}

}  // namespace

// Keeps a pointer to the arguments and not a copy, so they must outlive this object. Each of the
// two constructors sets the pointer for its own JSON type.
Args::Args(std::string_view command, const Json& args) : command_(bare_command(command)), args_(&args) {}
Args::Args(std::string_view command, const nlohmann::json& args)
    : command_(bare_command(command)), plain_args_(&args) {}

Args Args::bytes_payload(std::string_view command) {
  Args a;
  a.command_ = bare_command(command);
  return a;
}

// Finds one argument and reads it with the codec; nullopt means success. Every error gets the same
// frame, such as "invalid args `id` for command `open`: command open missing required key id".
std::optional<std::string> Args::read(std::string_view key, const Codec& codec, void* out,
                                      IntName names) const {
  auto reject = [&](std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
  };
  if (has_bytes_payload()) {
    return reject(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              command_, key));
  }
  // An ordered value parsed from a call keeps a key given twice as two
  // members (shell::parse_call_json): the argument's key is refused then,
  // as a record's field would be.
  bool repeated = false;
  // Works for both JSON types and returns a pointer into the arguments, or null. Arguments that
  // are not an object therefore look the same as a missing key. The scan starts after the first
  // match, so any further match is a repeat.
  auto lookup = [&](const auto& object) -> decltype(&object) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    if (it == object.end()) return nullptr;
    for (auto later = std::next(it); later != object.end(); ++later)
      if (later.key() == key) repeated = true;
    return &*it;
  };
  const Json* value = args_ ? lookup(*args_) : nullptr;
  const nlohmann::json* plain_value = plain_args_ ? lookup(*plain_args_) : nullptr;
  if (value == nullptr && plain_value == nullptr) {
    // An absent argument is fine when its codec can be reset. An explicit null does not come this
    // way: it is found, and the codec decides about it.
    if (codec.reset != nullptr) {
      codec.reset(out);
      return std::nullopt;
    }
    return reject(fmt::format("command {} missing required key {}", command_, key));
  }
  if (repeated) return reject(fmt::format("duplicate field `{}`", key));
  // The value lies inside the arguments object, which counts as one level.
  auto source = value ? make_value_source(*value) : make_value_source(*plain_value);
  source->nest_within(1);
  // On failure the reader's message becomes the reason inside the common frame.
  auto error = detail::run_reader(*source, codec, out, names, false);
  if (error) return reject(*error);
  return std::nullopt;
}

// The error text and nesting_fault use kMaxNesting; the build stops if it ever differs from
// kMaxDepth.
static_assert(kMaxNesting == kMaxDepth);

// Leaves other errors unchanged. The note is added on each call, so the result of nesting_fault,
// which already has it, should not be passed through again.
std::string name_nesting_limit(std::string error) {
  if (is_nesting_error(error)) error += " (nesting deeper than " + std::to_string(kMaxNesting) + " levels)";
  return error;
}

// Finds nesting that is too deep in one pass without recursion, so deep input costs no stack. It
// only counts brackets outside strings and does not check that they pair up: nullopt does not mean
// the text is valid JSON.
std::optional<std::string> nesting_fault(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string, while in \\" the quote after
        // the pair does. A backslash at the very end just ends the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxNesting open brackets pass and the next one fails. The position counts from 1:
      // a bracket at index 0 is byte 1.
      if (++depth > kMaxNesting) return name_nesting_limit("recursion limit exceeded at byte " + std::to_string(i + 1));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above zero, so stray closing brackets cannot push the count negative and let
      // later ones nest deeper than the limit.
      --depth;
    }
  }
  return std::nullopt;
}

bool is_nesting_error(std::string_view error) {
  // Recognised by wording alone, so messages about this limit must keep this phrase.
  return error.find("recursion limit exceeded") != std::string_view::npos;
}

}  // namespace records
