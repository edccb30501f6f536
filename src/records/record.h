// Typed JSON records: one declaration per record gives its reader, its
// compact writer and its pretty writer.
//
// ---------------------------------------------------------------------------
// Declaring a record
// ---------------------------------------------------------------------------
//
//   #include "records/record.h"
//
//   namespace app_core::media_edit {
//
//   enum class ItemKind { Video, Audio };
//   // Spellings, exactly as they travel. Read errors list them in this order:
//   //   unknown variant `image`, expected `video` or `audio`
//   VELM_ENUM(ItemKind, {ItemKind::Video, "video"}, {ItemKind::Audio, "audio"});
//
//   struct Span {                       // single-word keys
//     double start = 0;
//     double end = 0;
//   };
//   VELM_RECORD(Span, field(&Span::start, "start"), field(&Span::end, "end"));
//
//   struct ClipOptions {
//     ItemKind kind = ItemKind::Video;
//     std::string file_path;                    // required
//     std::optional<int32_t> font_size;         // optional: null/missing = absent
//     bool overwrite = false;                   // default when the key is missing
//     std::optional<std::string> note;          // key left out when absent
//     std::vector<Span> spans;                  // list of nested records
//     std::optional<double> start_time;         // also read as "startTime"
//     std::optional<uint64_t> max_slides;       // errors name "usize"
//   };
//   VELM_RECORD(ClipOptions,
//               field(&ClipOptions::kind, "type"),
//               field(&ClipOptions::file_path, "filePath"),       // camelCase
//               field(&ClipOptions::font_size, "font_size"),      // snake_case
//               field(&ClipOptions::overwrite, "overwrite").with_default(),
//               field(&ClipOptions::note, "note").skip_if_none(),
//               field(&ClipOptions::spans, "spans"),
//               field(&ClipOptions::start_time, "start_time").alias("startTime"),
//               field(&ClipOptions::max_slides, "max_slides").usize());
//
//   }  // namespace app_core::media_edit
//
// The macro goes in the same namespace as the struct (it is found by argument
// dependent lookup), normally right after the struct in its header (a record
// private to one .cpp may be declared in an anonymous namespace there). The
// record's name in error texts ("struct ClipOptions") is the struct's name.
// Use VELM_RECORD_NAMED(Type, "Name", ...) when the wire name differs.
//
// Using it (any .cpp; no further include needed):
//
//   std::string text = records::to_json(opts);           // {"type":"video",...}
//   std::string file = records::to_json_pretty(opts);    // two-blank indent
//   runtime::Result<ClipOptions> r = records::from_json_text<ClipOptions>(text);
//   runtime::Result<ClipOptions> v = records::from_json<ClipOptions>(json_value);
//   // Command arguments (error texts as the dispatch must return them):
//   records::Args args("burn_subtitles", call_args);     // records::Json (or nlohmann::json)
//   auto opts = args.get<ClipOptions>("options");        // Result<ClipOptions>
//   auto cover = args.get_optional<std::string>("coverPath");  // Result<optional>
//   auto n = args.get_optional<uint64_t>("numSpeakers", records::IntName::Usize);
//   // A JSON object built member by member, written by the same rules:
//   std::string line = records::dump(records::Json{{"id", ""}, {"ok", false}});
//
// Any supported type works at the top level too: to_json(std::vector<Span>{}),
// from_json_text<bool>("true"), args.get<std::vector<Span>>("segments").
//
// ---------------------------------------------------------------------------
// Field rules
// ---------------------------------------------------------------------------
// Writing: keys in declaration order, compact form unless to_json_pretty.
//   An absent optional is written as null unless the field is .skip_if_none().
//   Non-finite floats are written as null.
// Reading an object: members in any order; unknown keys are skipped unread;
//   a key seen twice fails "duplicate field `k`" (an alias counts as its key);
//   null is accepted only by optional fields (absent); after the last member
//   the first missing field in declaration order that is neither optional nor
//   .with_default() fails "missing field `k`".
// Reading an array (declaration order): a missing trailing element is fine
//   only for .with_default() fields (optional fields need their element too,
//   unless also .with_default()); too long fails.
// .with_default(): a missing key (or missing trailing array element) keeps the
//   value the struct's member initializer gives: a record read on its own, in
//   a list or in an optional starts as `Type{}`, so the member initializers
//   are the defaults. null is still refused for a non-optional field.
// Declare nested records and enums before the records that use them.
// .alias("k2"): a second spelling accepted when reading.
// .usize(): integers of this field are named "usize" in errors (size_t and
//   uint64_t are one type here, so the field says which word it wants).
//
// Supported value types: std::string, bool, int8..int64, uint8..uint64 (and
// long long / unsigned long long),
// float (written as the shortest text that reads back as the same float),
// double, std::optional<X>, std::vector<X>, std::array<X, N> and
// std::tuple<...>/std::pair (fixed groups: "a tuple of size N"),
// std::map/std::unordered_map<std::string, X> (JSON objects), declared
// records and enums, records::JsonValue (any JSON value, member order kept),
// and, for files that include <nlohmann/json.hpp>, nlohmann::ordered_json.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace records {

// The JSON value model of the system: objects keep the order of their members.
using Json = nlohmann::ordered_json;

// Any JSON value, kept as read (member order included). Holds the full value
// behind a pointer so that record headers need not include nlohmann/json.hpp;
// include it where the value is inspected.
class JsonValue {
 public:
  JsonValue();  // null
  JsonValue(const Json& value);  // NOLINT: implicit on purpose
  JsonValue(Json&& value);       // NOLINT
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const Json& get() const;
  Json& get();
  bool is_null() const;
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<Json> value_;
};

// ---------------------------------------------------------------------------
// Machinery shared by the declarations. Nothing below needs to be touched to
// declare a record.
// ---------------------------------------------------------------------------

class Source;  // a JSON value being read (parsed value or JSON text)
class Writer;  // compact or pretty JSON output

// The kinds of JSON value a reader meets.
enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// How one C++ type is read and written. One static instance per type.
struct Codec {
  // Reads the value that `src` has just begun (its kind is `kind`) into `out`.
  void (*read)(Source& src, Kind kind, void* out);
  void (*write)(Writer& w, const void* in);
  // Optional values only: whether the value is absent, and making it absent.
  bool (*is_none)(const void* in) = nullptr;
  void (*reset)(void* out) = nullptr;
};

struct FieldDesc {
  std::string_view key;
  std::string_view alias;
  const Codec* codec = nullptr;
  std::size_t offset = 0;
  bool skip_if_none = false;
  bool has_default = false;
  bool usize = false;
};

struct RecordDesc {
  std::string name;              // e.g. "BurnSubtitlesOptions"
  std::string length_expected;   // "struct X with N elements"
  std::vector<FieldDesc> fields;
};

struct EnumDesc {
  std::string name;
  std::vector<std::pair<int64_t, std::string>> values;  // value, spelling
  std::string expected;  // "`a` or `b`" / "one of `a`, `b`, `c`"
};

// Completes an enumeration's description; defined in the library.
void finish_enum_desc(EnumDesc& desc, std::string_view type_name);

template <class T, class M>
struct FieldSpec {
  M T::*member;
  std::string_view key;
  std::string_view alias_key{};
  bool skip_none = false;
  bool defaulted = false;
  bool as_usize = false;

  constexpr FieldSpec skip_if_none() const {
    static_assert(is_optional_v, "skip_if_none() needs a std::optional member");
    FieldSpec f = *this;
    f.skip_none = true;
    return f;
  }
  constexpr FieldSpec with_default() const {
    FieldSpec f = *this;
    f.defaulted = true;
    return f;
  }
  constexpr FieldSpec alias(std::string_view second_key) const {
    FieldSpec f = *this;
    f.alias_key = second_key;
    return f;
  }
  constexpr FieldSpec usize() const {
    FieldSpec f = *this;
    f.as_usize = true;
    return f;
  }

 private:
  template <class X> struct is_optional : std::false_type {};
  template <class X> struct is_optional<std::optional<X>> : std::true_type {};
  static constexpr bool is_optional_v = is_optional<M>::value;
};

namespace declare {
template <class T, class M>
constexpr FieldSpec<T, M> field(M T::*member, std::string_view key) {
  return FieldSpec<T, M>{member, key};
}
}  // namespace declare
using declare::field;

template <class T>
struct CodecFor;  // specialised below and in the library

template <class T>
const Codec& codec_of() {
  return CodecFor<std::remove_cv_t<T>>::get();
}

// Builds a record's description from its field table; defined in the library.
RecordDesc build_record_desc(std::string_view type_name, const FieldDesc* fields, std::size_t count);

template <class T, class... M>
RecordDesc make_record_desc(std::string_view type_name, const FieldSpec<T, M>&... specs) {
  const T probe{};
  const auto* base = reinterpret_cast<const char*>(&probe);
  [[maybe_unused]] auto offset = [base](const auto& member) {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&member) - base);
  };
  const FieldDesc fields[sizeof...(M) + 1] = {
      FieldDesc{specs.key, specs.alias_key, &codec_of<M>(), offset(probe.*(specs.member)),
                specs.skip_none, specs.defaulted, specs.as_usize}...,
      FieldDesc{}};
  return build_record_desc(type_name, fields, sizeof...(M));
}

template <class E>
EnumDesc make_enum_desc(std::string_view type_name,
                        std::initializer_list<std::pair<E, std::string_view>> values) {
  EnumDesc desc;
  for (const auto& [value, spelling] : values)
    desc.values.emplace_back(static_cast<int64_t>(value), std::string(spelling));
  finish_enum_desc(desc, type_name);
  return desc;
}

}  // namespace records

// Declares the fields of `Type` (see the top of this file). Use in the
// namespace of `Type`.
#define VELM_RECORD(Type, ...) VELM_RECORD_NAMED(Type, #Type, __VA_ARGS__)

#define VELM_RECORD_NAMED(Type, Name, ...)                                           \
  [[maybe_unused]] inline const ::records::RecordDesc& velm_record_desc(const Type*) { \
    using namespace ::records::declare;                                              \
    static const ::records::RecordDesc desc =                                        \
        ::records::make_record_desc<Type>(Name __VA_OPT__(, ) __VA_ARGS__);          \
    return desc;                                                                     \
  }

// Declares the spellings of the enumeration `Type`, in the order error texts
// list them: VELM_ENUM(Kind, {Kind::Video, "video"}, {Kind::Audio, "audio"}).
#define VELM_ENUM(Type, ...)                                                         \
  [[maybe_unused]] inline const ::records::EnumDesc& velm_enum_desc(const Type*) {   \
    static const ::records::EnumDesc desc =                                          \
        ::records::make_enum_desc<Type>(#Type, {__VA_ARGS__});                       \
    return desc;                                                                     \
  }

#include "records/record_api.h"
