// Codecs of the supported value types and the public reading and writing
// functions. Included by record.h; see there for how to declare a record.
#pragma once

#include "records/record.h"

namespace records {

// Whether integer errors of an argument or field name the type "usize".
enum class IntName : uint8_t { Natural, Usize };

namespace detail {
// Writer primitives used by the codecs below (defined in the library).
void write_null(Writer& w);
void begin_array(Writer& w);
void next_element(Writer& w);
void end_array(Writer& w);
void begin_object(Writer& w);
void write_key(Writer& w, std::string_view key);
void end_object(Writer& w);

// Readers of composite values, defined once in the library.
void read_sequence(Source& s, Kind k, void* vec, void* (*emplace)(void*),
                   void (*reserve)(void*, std::size_t), const Codec& elem);
void read_bool_sequence(Source& s, Kind k, std::vector<bool>& out);

struct FixedDesc {
  std::string expected;  // "a tuple of size N"
  std::vector<std::pair<const Codec*, std::size_t>> elements;  // codec, offset
};
FixedDesc make_fixed_desc(std::vector<std::pair<const Codec*, std::size_t>> elements);
void read_fixed(Source& s, Kind k, void* out, const FixedDesc& desc);
void write_fixed(Writer& w, const void* in, const FixedDesc& desc);

void read_map(Source& s, Kind k, void* map, void* (*slot)(void* map, std::string&& key),
              const Codec& value);
void read_record(Source& s, Kind k, void* out, const RecordDesc& desc);
void write_record(Writer& w, const void* in, const RecordDesc& desc);
void read_enum(Source& s, Kind k, void* out, const EnumDesc& desc,
               void (*set)(void* out, int64_t value));
void write_enum(Writer& w, int64_t value, const EnumDesc& desc);

// Top level. The readers return the error text, or nothing on success.
void append_value(std::string& out, const Codec& codec, const void* in, bool pretty);
std::optional<std::string> read_text(std::string_view text, const Codec& codec, void* out);
std::optional<std::string> read_value(const Json& value, const Codec& codec, void* out,
                                      IntName names = IntName::Natural);
std::optional<std::string> read_value(const nlohmann::json& value, const Codec& codec,
                                      void* out, IntName names = IntName::Natural);
}  // namespace detail

// ---- codecs of the plain types (defined in the library) -------------------
#define VELM_RECORDS_LEAF(T) \
  template <>                \
  struct CodecFor<T> {       \
    static const Codec& get(); \
  }
VELM_RECORDS_LEAF(std::string);
VELM_RECORDS_LEAF(bool);
VELM_RECORDS_LEAF(int8_t);
VELM_RECORDS_LEAF(int16_t);
VELM_RECORDS_LEAF(int32_t);
VELM_RECORDS_LEAF(int64_t);
VELM_RECORDS_LEAF(uint8_t);
VELM_RECORDS_LEAF(uint16_t);
VELM_RECORDS_LEAF(uint32_t);
VELM_RECORDS_LEAF(uint64_t);
VELM_RECORDS_LEAF(long long);           // a distinct type from int64_t here
VELM_RECORDS_LEAF(unsigned long long);  // a distinct type from uint64_t here
VELM_RECORDS_LEAF(float);
VELM_RECORDS_LEAF(double);
VELM_RECORDS_LEAF(JsonValue);
VELM_RECORDS_LEAF(Json);
VELM_RECORDS_LEAF(nlohmann::json);
#undef VELM_RECORDS_LEAF

// ---- std::optional<X>: null or missing is absent ---------------------------
template <class X>
struct CodecFor<std::optional<X>> {
  using T = std::optional<X>;
  static void read(Source& s, Kind k, void* out) {
    auto& o = *static_cast<T*>(out);
    if (k == Kind::Null) {
      o.reset();
      return;
    }
    codec_of<X>().read(s, k, &o.emplace());
  }
  static void write(Writer& w, const void* in) {
    const auto& o = *static_cast<const T*>(in);
    if (o) {
      codec_of<X>().write(w, &*o);
    } else {
      detail::write_null(w);
    }
  }
  static bool is_none(const void* in) { return !static_cast<const T*>(in)->has_value(); }
  static void reset(void* out) { static_cast<T*>(out)->reset(); }
  static const Codec& get() {
    static const Codec c{&read, &write, &is_none, &reset};
    return c;
  }
};

// ---- std::vector<X>: "a sequence" ------------------------------------------
template <class X>
struct CodecFor<std::vector<X>> {
  using T = std::vector<X>;
  static void read(Source& s, Kind k, void* out) {
    auto& v = *static_cast<T*>(out);
    v.clear();
    if constexpr (std::is_same_v<X, bool>) {
      detail::read_bool_sequence(s, k, v);
    } else {
      detail::read_sequence(
          s, k, &v, [](void* vec) -> void* { return &static_cast<T*>(vec)->emplace_back(); },
          [](void* vec, std::size_t n) { static_cast<T*>(vec)->reserve(n); }, codec_of<X>());
    }
  }
  static void write(Writer& w, const void* in) {
    const Codec& elem = codec_of<X>();
    detail::begin_array(w);
    for (const X& e : *static_cast<const T*>(in)) {
      detail::next_element(w);
      elem.write(w, &e);
    }
    detail::end_array(w);
  }
  static const Codec& get() {
    static const Codec c{&read, &write};
    return c;
  }
};

// ---- fixed groups: std::array, std::tuple, std::pair: "a tuple of size N" --
template <class T>
struct FixedCodec {
  static const detail::FixedDesc& desc() {
    static const detail::FixedDesc d = [] {
      const T probe{};
      const auto* base = reinterpret_cast<const char*>(&probe);
      std::vector<std::pair<const Codec*, std::size_t>> elements;
      auto add = [&](const auto& element) {
        elements.emplace_back(&codec_of<std::remove_cvref_t<decltype(element)>>(),
                              static_cast<std::size_t>(
                                  reinterpret_cast<const char*>(&element) - base));
      };
      std::apply([&](const auto&... e) { (add(e), ...); }, probe);
      return detail::make_fixed_desc(std::move(elements));
    }();
    return d;
  }
  static void read(Source& s, Kind k, void* out) { detail::read_fixed(s, k, out, desc()); }
  static void write(Writer& w, const void* in) { detail::write_fixed(w, in, desc()); }
  static const Codec& get() {
    static const Codec c{&read, &write};
    return c;
  }
};
template <class X, std::size_t N>
struct CodecFor<std::array<X, N>> : FixedCodec<std::array<X, N>> {};
template <class... X>
struct CodecFor<std::tuple<X...>> : FixedCodec<std::tuple<X...>> {};
template <class A, class B>
struct CodecFor<std::pair<A, B>> : FixedCodec<std::pair<A, B>> {};

// ---- maps with string keys: "a map" ---------------------------------------
template <class M>
struct MapCodec {
  using X = typename M::mapped_type;
  static void read(Source& s, Kind k, void* out) {
    auto& m = *static_cast<M*>(out);
    m.clear();
    detail::read_map(
        s, k, &m,
        [](void* map, std::string&& key) -> void* {
          return &(*static_cast<M*>(map))[std::move(key)];
        },
        codec_of<X>());
  }
  static void write(Writer& w, const void* in) {
    const Codec& value = codec_of<X>();
    detail::begin_object(w);
    for (const auto& [key, v] : *static_cast<const M*>(in)) {
      detail::write_key(w, key);
      value.write(w, &v);
    }
    detail::end_object(w);
  }
  static const Codec& get() {
    static const Codec c{&read, &write};
    return c;
  }
};
template <class X>
struct CodecFor<std::map<std::string, X>> : MapCodec<std::map<std::string, X>> {};
template <class X>
struct CodecFor<std::unordered_map<std::string, X>>
    : MapCodec<std::unordered_map<std::string, X>> {};

// ---- declared records -------------------------------------------------------
template <class T>
concept DeclaredRecord = requires(const T* p) {
  { velm_record_desc(p) } -> std::same_as<const RecordDesc&>;
};

template <DeclaredRecord T>
struct CodecFor<T> {
  static const RecordDesc& desc() { return velm_record_desc(static_cast<const T*>(nullptr)); }
  static void read(Source& s, Kind k, void* out) { detail::read_record(s, k, out, desc()); }
  static void write(Writer& w, const void* in) { detail::write_record(w, in, desc()); }
  static const Codec& get() {
    static const Codec c{&read, &write};
    return c;
  }
};

// ---- declared enumerations --------------------------------------------------
template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires(const T* p) {
  { velm_enum_desc(p) } -> std::same_as<const EnumDesc&>;
};

template <DeclaredEnum T>
struct CodecFor<T> {
  static const EnumDesc& desc() { return velm_enum_desc(static_cast<const T*>(nullptr)); }
  static void read(Source& s, Kind k, void* out) {
    detail::read_enum(s, k, out, desc(), [](void* o, int64_t v) {
      *static_cast<T*>(o) = static_cast<T>(v);
    });
  }
  static void write(Writer& w, const void* in) {
    detail::write_enum(w, static_cast<int64_t>(*static_cast<const T*>(in)), desc());
  }
  static const Codec& get() {
    static const Codec c{&read, &write};
    return c;
  }
};

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------

// Compact JSON text of any supported value (records, lists, plain values).
template <class T>
std::string to_json(const T& value) {
  std::string out;
  detail::append_value(out, codec_of<T>(), &value, false);
  return out;
}

// Pretty form: one member or element per line, two blanks per level, ": "
// after keys, empty containers as {} and []; no line break at the end.
template <class T>
std::string to_json_pretty(const T& value) {
  std::string out;
  detail::append_value(out, codec_of<T>(), &value, true);
  return out;
}

// Appends the pretty form to `out` (for callers that reuse one buffer).
template <class T>
void append_json_pretty(std::string& out, const T& value) {
  detail::append_value(out, codec_of<T>(), &value, true);
}

// Appends the compact form to `out` (for callers that frame several values).
template <class T>
void append_json(std::string& out, const T& value) {
  detail::append_value(out, codec_of<T>(), &value, false);
}

// Reads one whole JSON text: white space may surround the value, anything
// else after it fails with "trailing characters". Every error ends with
// " at line L column C".
template <class T>
runtime::Result<T> from_json_text(std::string_view text) {
  T out{};
  if (auto error = detail::read_text(text, codec_of<T>(), &out)) return runtime::Err(std::move(*error));
  return out;
}

// Reads an already parsed JSON value (object or array form for records).
// Error texts carry no position.
template <class T>
runtime::Result<T> from_json(const Json& value, IntName names = IntName::Natural) {
  T out{};
  if (auto error = detail::read_value(value, codec_of<T>(), &out, names))
    return runtime::Err(std::move(*error));
  return out;
}
template <class T>
runtime::Result<T> from_json(const nlohmann::json& value, IntName names = IntName::Natural) {
  T out{};
  if (auto error = detail::read_value(value, codec_of<T>(), &out, names))
    return runtime::Err(std::move(*error));
  return out;
}

// Writes a JSON value built member by member with the records' rules (member
// order kept, floats in the shortest form, non-finite floats as null).
std::string dump(const Json& value);
std::string dump_pretty(const Json& value);

// Float texts of the writer: shortest text that reads back as the same value,
// an integral value of ordinary size keeps ".0" ("5.0", "0.1", "1e21").
// Non-finite values give "null".
std::string format_f64(double value);
std::string format_f32(float value);

// ---------------------------------------------------------------------------
// Command arguments
// ---------------------------------------------------------------------------
//
//   records::Args args("burn_subtitles", call_args);
//   auto video = args.get<std::string>("videoPath");
//   if (!video) return runtime::Err(video.error());   // the call's rejection text
//   auto options = args.get<BurnSubtitlesOptions>("options");
//   auto limit = args.get_optional<uint64_t>("maxTokens", records::IntName::Usize);
//
// Errors, exactly as the interface receives them:
//   invalid args `options` for command `burn_subtitles`: missing field `isAudio`
//   invalid args `config` for command `detect_slide_transitions`: command
//     detect_slide_transitions missing required key config
//   invalid args `path` for command `x`: command x expected a value for key
//     path but the IPC call used a bytes payload
// A command name of the form "plugin:<name>|<command>" is named by <command>.
class Args {
 public:
  // `args` is the call's JSON value; it must outlive this object. Members no
  // argument names are ignored; a value that is not an object has no members.
  // Prefer records::Json (ordered): any-value arguments then keep the order
  // of their members.
  Args(std::string_view command, const Json& args);
  Args(std::string_view command, const nlohmann::json& args);
  // A call that carried a raw byte body: every argument read fails.
  static Args bytes_payload(std::string_view command);

  // Reads a required argument; with T = std::optional<X> a missing key or
  // null gives an absent value.
  template <class T>
  runtime::Result<T> get(std::string_view key, IntName names = IntName::Natural) const {
    T out{};
    if (auto error = read(key, codec_of<T>(), &out, names)) return runtime::Err(std::move(*error));
    return out;
  }
  template <class T>
  runtime::Result<std::optional<T>> get_optional(std::string_view key,
                                                 IntName names = IntName::Natural) const {
    return get<std::optional<T>>(key, names);
  }

  const std::string& command() const { return command_; }
  bool has_bytes_payload() const { return args_ == nullptr && plain_args_ == nullptr; }

 private:
  Args() = default;
  std::optional<std::string> read(std::string_view key, const Codec& codec, void* out,
                                  IntName names) const;
  std::string command_;
  const Json* args_ = nullptr;
  const nlohmann::json* plain_args_ = nullptr;
};

}  // namespace records
