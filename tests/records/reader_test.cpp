// Reading records from parsed values and from JSON text: every error text
// and the edge cases of the reading rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/nesting.h"
#include "sample_records.h"

namespace sample {
// The bridge file's shape: a port and a token.
struct PortToken {
  uint16_t port = 0;
  std::string token;
};
// Stands after the struct and in its namespace, because the field list takes pointers to its
// members.
VELM_RECORD(PortToken, field(&PortToken::port, "port"), field(&PortToken::token, "token"));
}  // namespace sample

namespace {

using records::Json;
using namespace sample;

// Error text of reading `json` (parsed first) as T, or "ok".
template <class T>
std::string value_error(std::string_view json, records::IntName names = records::IntName::Natural) {
  // Going through a parsed value loses the source position, so texts from here have no line and
  // column. The input must be valid JSON, or the parse throws before any rule is tested.
  auto r = records::from_json<T>(Json::parse(json), names);
  return r ? "ok" : r.error();
}

// Reads straight from the text, so errors end with " at line L column C". Malformed input is
// allowed here, which makes this the helper for syntax errors, bad UTF-8 and trailing characters.
template <class T>
std::string text_error(std::string_view text) {
  auto r = records::from_json_text<T>(text);
  return r ? "ok" : r.error();
}

// Both strings are complete before expect_all runs, which lets one table mix reads of many types.
struct Case {
  std::string actual;
  std::string expected;
};

// Compares without stopping, so one wrong text does not hide the rest. The index in the trace
// counts rows from 0.
void expect_all(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(cases[i].actual, cases[i].expected);
  }
}

// Two kinds of failure are kept apart: a number of the right kind but outside the range is an
// "invalid value", anything of another kind is an "invalid type".
TEST(RecordReader, WrongKindsAndRangesOfPlainValues) {
  // Limits are tested from both sides: 4294967295 is the largest u32 and is read, 4294967296 is
  // refused. A number written with a fraction stays floating point, so 5.0 is no u32 although it
  // is whole, whereas a float field does take the integer -3. `long long` and `unsigned long long`
  // are named i64 and u64 like the fixed-width types. A fixed group that is too short reports its
  // expected size; one that is too long is only told to have fewer elements.
  expect_all({
      // unsigned
      {value_error<uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
      {value_error<uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {value_error<uint32_t>("4294967295"), "ok"},
      {value_error<uint32_t>("5.0"), "invalid type: floating point `5.0`, expected u32"},
      {value_error<uint32_t>("\"5\""), "invalid type: string \"5\", expected u32"},
      {value_error<uint32_t>("true"), "invalid type: boolean `true`, expected u32"},
      {value_error<uint32_t>("null"), "invalid type: null, expected u32"},
      {value_error<uint32_t>("[]"), "invalid type: sequence, expected u32"},
      {value_error<uint32_t>("{}"), "invalid type: map, expected u32"},
      {value_error<uint8_t>("256"), "invalid value: integer `256`, expected u8"},
      {value_error<uint16_t>("65536"), "invalid value: integer `65536`, expected u16"},
      {value_error<uint64_t>("-5"), "invalid value: integer `-5`, expected u64"},
      {value_error<uint64_t>("18446744073709551615"), "ok"},
      {value_error<uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {value_error<uint64_t>("-1", records::IntName::Usize), "invalid value: integer `-1`, expected usize"},
      {value_error<uint64_t>("false", records::IntName::Usize), "invalid type: boolean `false`, expected usize"},
      // signed
      {value_error<int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {value_error<int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {value_error<int32_t>("-2147483648"), "ok"},
      {value_error<int32_t>("20.5"), "invalid type: floating point `20.5`, expected i32"},
      {value_error<int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {value_error<int16_t>("40000"), "invalid value: integer `40000`, expected i16"},
      {value_error<int8_t>("-129"), "invalid value: integer `-129`, expected i8"},
      {value_error<long long>("1.5"), "invalid type: floating point `1.5`, expected i64"},
      {value_error<unsigned long long>("-1"), "invalid value: integer `-1`, expected u64"},
      // floats
      {value_error<double>("\"5\""), "invalid type: string \"5\", expected f64"},
      {value_error<double>("null"), "invalid type: null, expected f64"},
      {value_error<float>("[1]"), "invalid type: sequence, expected f32"},
      {value_error<float>("-3"), "ok"},
      // strings and booleans
      {value_error<std::string>("1"), "invalid type: integer `1`, expected a string"},
      {value_error<std::string>("null"), "invalid type: null, expected a string"},
      {value_error<bool>("null"), "invalid type: null, expected a boolean"},
      {value_error<bool>("\"true\""), "invalid type: string \"true\", expected a boolean"},
      {value_error<bool>("0"), "invalid type: integer `0`, expected a boolean"},
      // sequences, maps, fixed groups
      {value_error<std::vector<int32_t>>("{}"), "invalid type: map, expected a sequence"},
      {value_error<std::vector<int32_t>>("\"abc\""), "invalid type: string \"abc\", expected a sequence"},
      {value_error<std::vector<int32_t>>("[1, -1, 2.5]"), "invalid type: floating point `2.5`, expected i32"},
      {value_error<std::map<std::string, bool>>("[]"), "invalid type: sequence, expected a map"},
      {value_error<std::map<std::string, bool>>("{\"a\": 1}"), "invalid type: integer `1`, expected a boolean"},
      {value_error<std::array<double, 4>>("{\"x\": 1}"), "invalid type: map, expected a tuple of size 4"},
      {value_error<std::array<double, 4>>("[1, 2, 3]"), "invalid length 3, expected a tuple of size 4"},
      {value_error<std::array<double, 4>>("[1, 2, 3, 4, 5]"), "invalid length 5, expected fewer elements in array"},
      {value_error<std::array<double, 4>>("[1, 2.5, -3, 4]"), "ok"},
      {value_error<std::pair<float, float>>("[1]"), "invalid length 1, expected a tuple of size 2"},
      {value_error<std::tuple<std::string, uint8_t>>("[\"a\", 300]"), "invalid value: integer `300`, expected u8"},
  });
}

// Error texts quote the offending value, so strings in them are escaped to keep invisible or
// direction-changing characters readable.
TEST(RecordReader, FoundTextsDescribeTheValue) {
  expect_all({
      {value_error<bool>("\"a\\\"b\\\\c\\nd\\u0001\""),
       "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected a boolean"},
      {value_error<bool>("1e21"), "invalid type: floating point `1e21`, expected a boolean"},
      {value_error<bool>("-0.5"), "invalid type: floating point `-0.5`, expected a boolean"},
      {value_error<bool>("\"é\""), "invalid type: string \"é\", expected a boolean"},
      // characters that are not printable and combining marks are escaped
      {value_error<bool>("\"a\\u200bb\\u00a0c\\u0301\\t\\u0000\""),
       "invalid type: string \"a\\u{200b}b\\u{a0}c\\u{301}\\t\\0\", expected a boolean"},
      {text_error<bool>("\"\\ufeff\\u202e\\u2028\\ue000\\u0378\\uffff \""),
       "invalid type: string \"\\u{feff}\\u{202e}\\u{2028}\\u{e000}\\u{378}\\u{ffff} \", expected a boolean at line 1 column 39"},
  });
}

// In object form a default or an empty optional stands in only for a key that is absent. A null
// given to a plain boolean or integer is still a wrong type.
TEST(RecordReader, RecordErrorsInObjectForm) {
  // Errors name the JSON key, not the C++ member: `isAudio` for is_audio. In the row about `y`,
  // several keys are missing and the one declared first is reported, whatever order the input
  // used. Both spellings of one field together count as a duplicate, reported under `start_time`
  // even though `startTime` came second. A second spelling exists only where the record declares
  // it, so `request_id` does not satisfy `requestId`.
  expect_all({
      {value_error<BurnSubtitlesOptions>("{\"isVertical\": true}"), "missing field `isAudio`"},
      {value_error<BurnSubtitlesOptions>("{\"isAudio\": null}"), "invalid type: null, expected a boolean"},
      {value_error<BurnSubtitlesOptions>("{\"isAudio\": false, \"overwrite\": null}"),
       "invalid type: null, expected a boolean"},
      {value_error<BurnSubtitlesOptions>("{\"isAudio\": false, \"fontSize\": 20.5}"),
       "invalid type: floating point `20.5`, expected i32"},
      {value_error<BurnSubtitlesOptions>("{\"isAudio\": false, \"previewOffsetSec\": \"5\"}"),
       "invalid type: string \"5\", expected f64"},
      {value_error<BurnSubtitlesOptions>("\"options\""),
       "invalid type: string \"options\", expected struct BurnSubtitlesOptions"},
      {value_error<BurnSubtitlesOptions>("null"), "invalid type: null, expected struct BurnSubtitlesOptions"},
      {value_error<BurnSubtitlesOptions>("7"), "invalid type: integer `7`, expected struct BurnSubtitlesOptions"},
      // an error in a present key comes before a missing key
      {value_error<CapsuleWindowConfig>("{\"capsule_id\": 1}"), "invalid type: integer `1`, expected a string"},
      // the first missing key in declaration order
      {value_error<CapsuleWindowConfig>(
           "{\"width\": 1, \"capsule_id\": \"c\", \"app_name\": \"n\", \"app_color\": \"#fff\", \"x\": 1}"),
       "missing field `y`"},
      {value_error<SlideDetectionConfig>("{\"max_slides\": -1}"), "invalid value: integer `-1`, expected usize"},
      // "usize" stays with its field: other integers keep their own names
      {value_error<SlideDetectionConfig>("{\"scene_threshold\": true}"),
       "invalid type: boolean `true`, expected f64"},
      {value_error<RecordingConfig>("{\"fps\": null}"), "invalid type: null, expected u32"},
      {value_error<RecordingConfig>("{\"fps\": 30.0}"), "invalid type: floating point `30.0`, expected u32"},
      {value_error<RecordingConfig>("{\"chunk_duration_seconds\": -1}"), "invalid value: integer `-1`, expected u32"},
      {value_error<RecordingConfig>("{\"crop_area\": {\"x\": 0}}"), "invalid type: map, expected a tuple of size 4"},
      {value_error<RecordingConfig>("{\"crop_area\": [0, 0, 1]}"), "invalid length 3, expected a tuple of size 4"},
      {value_error<KnownSpeaker>("{\"name\": \"a\", \"embedding\": {}}"), "invalid type: map, expected a sequence"},
      {value_error<std::vector<KnownSpeaker>>("[{\"name\": \"a\", \"embedding\": []}, {\"embedding\": [1]}]"),
       "missing field `name`"},
      {value_error<CliJobSubtitle>("{\"start_time\": 1, \"startTime\": 2, \"text\": \"x\"}"),
       "duplicate field `start_time`"},
      {value_error<LlmCancelArgs>("{\"request_id\": \"x\"}"), "missing field `requestId`"},
  });
}

// Array form matches elements to fields by declaration order, so a field can be left out only at
// the end and only if it has a default.
TEST(RecordReader, RecordErrorsInArrayForm) {
  // BurnSubtitlesOptions has nine fields and only the last may be dropped: eight elements are
  // read, seven are refused. A plain optional therefore needs an explicit null here, though object
  // form lets it be absent. With three capsule elements the reported length is 4: the fourth field
  // is filled from its default, then the fifth is required and missing. An input that is too long
  // is refused with its real length, such as 12 for eleven fields.
  expect_all({
      {value_error<BurnSubtitlesOptions>("[true, null, null, null, null, null, null]"),
       "invalid length 7, expected struct BurnSubtitlesOptions with 9 elements"},
      {value_error<BurnSubtitlesOptions>("[true, null, null, null, null, null, null, null]"), "ok"},
      {value_error<BurnSubtitlesOptions>("[true, null, null, null, null, null, null, null, false, 1]"),
       "invalid length 10, expected fewer elements in array"},
      {value_error<BurnSubtitlesOptions>("[]"), "invalid length 0, expected struct BurnSubtitlesOptions with 9 elements"},
      // defaulted fields between the last element and a required one count
      {value_error<CapsuleWindowConfig>("[\"c\", \"n\", \"#fff\"]"),
       "invalid length 4, expected struct CapsuleWindowConfig with 11 elements"},
      {value_error<CapsuleWindowConfig>("[\"c\", \"n\", \"#fff\", null, 1, 2, 3, 4]"), "ok"},
      {value_error<CapsuleWindowConfig>("[\"c\", \"n\", \"#fff\", null, 1, 2, 3, 4, 0, null, null, 1]"),
       "invalid length 12, expected fewer elements in array"},
      {value_error<LlmCancelArgs>("[]"), "invalid length 0, expected struct LlmCancelArgs with 1 element"},
      {value_error<TimelineExportItem>("[\"video\", \"a.mp4\", 0]"),
       "invalid length 3, expected struct TimelineExportItem with 4 elements"},
      {value_error<TimelineExportItem>("[\"video\", \"a.mp4\", 0, null]"), "ok"},
      {value_error<RecordingConfig>("[\"\", true, false, 300, \"high\", 30, null, 1]"),
       "invalid length 8, expected fewer elements in array"},
      {value_error<KnownSpeaker>("[\"a\"]"), "invalid length 1, expected struct KnownSpeaker with 2 elements"},
      {value_error<KnownSpeaker>("[\"a\", [1, 0.5], 3]"), "invalid length 3, expected fewer elements in array"},
  });
}

// A variant is written as a string, or as an object whose single key is the variant and whose
// value is null.
TEST(RecordReader, EnumerationErrors) {
  // Two known names are joined by "or", three are listed after "one of". Names match exactly, so
  // `Video` is unknown. Both an empty object and one with two keys break the single-key rule and
  // share one text. When reading text, the second key is enough to fail: column 24 is the colon
  // right after it, before its value is read.
  expect_all({
      {value_error<ItemKind>("\"image\""), "unknown variant `image`, expected `video` or `audio`"},
      {value_error<ItemKind>("\"Video\""), "unknown variant `Video`, expected `video` or `audio`"},
      {value_error<Stage>("\"done\""),
       "unknown variant `done`, expected one of `analyzing`, `extracting`, `completed`"},
      {value_error<ItemKind>("{\"audio\": null}"), "ok"},
      {value_error<ItemKind>("{\"audio\": 1}"), "invalid type: integer `1`, expected unit"},
      {value_error<ItemKind>("{\"image\": null}"), "unknown variant `image`, expected `video` or `audio`"},
      {value_error<ItemKind>("{}"), "invalid value: map, expected map with a single key"},
      {value_error<ItemKind>("{\"audio\": null, \"video\": null}"),
       "invalid value: map, expected map with a single key"},
      {value_error<ItemKind>("5"), "invalid type: integer `5`, expected string or map"},
      {value_error<ItemKind>("null"), "invalid type: null, expected string or map"},
      {value_error<ItemKind>("[\"audio\"]"), "invalid type: sequence, expected string or map"},
      {text_error<ItemKind>("{\"audio\": null, \"video\": null}"),
       "invalid value: map, expected map with a single key at line 1 column 24"},
  });
}

// Lines and columns count from 1, a newline starts the columns again, and columns count bytes.
// Empty text has no byte to name and gives column 0.
TEST(RecordReader, TextErrorsEndWithThePosition) {
  // Input that ends early is placed at its last byte: "[1, 2" gives column 5. A trailing comma is
  // reported at the bracket after it, and a missing member at the closing brace. An array form
  // that is too long stops at the extra element, column 12 in ["a", [1], 3], without counting a
  // length as a parsed value does. The literal with \xFE is split in two because "cd" would
  // otherwise be taken as more hex digits. Views over text with a NUL are given a length, since
  // construction from a bare pointer would end at that byte.
  expect_all({
      {text_error<BurnSubtitlesOptions>("{\"isAudio\": true}x"), "trailing characters at line 1 column 18"},
      {text_error<BurnSubtitlesOptions>("{\"isAudio\": true}  \n "), "ok"},
      // a duplicate names the second key's closing quote (and blanks after it), not the ":"
      {text_error<BurnSubtitlesOptions>("{\"isAudio\":false,\"isAudio\":true}"),
       "duplicate field `isAudio` at line 1 column 26"},
      {text_error<BurnSubtitlesOptions>("{\"isAudio\": true, \"isAudio\"  : true}"),
       "duplicate field `isAudio` at line 1 column 29"},
      // a variant spelled by a key is named at the key's closing quote, not after it
      {text_error<TimelineExportItem>("{\"type\":{\"image\":null},\"src\":\"s\"}"),
       "unknown variant `image`, expected `video` or `audio` at line 1 column 16"},
      {text_error<TimelineExportItem>("{\"type\": {\"image\" : null}, \"src\": \"s\"}"),
       "unknown variant `image`, expected `video` or `audio` at line 1 column 17"},
      // an unexpected token is named by its first character
      {text_error<PortToken>("{\"port\":8080 \"token\":\"t\"}"), "expected `,` or `}` at line 1 column 14"},
      {text_error<PortToken>("{\"port\":8080,\n \"token\" \"t\"}"), "expected `:` at line 2 column 10"},
      // bytes that are not UTF-8 are found at the end of the string
      {text_error<PortToken>("{\"port\":80,\"token\":\"\xFF\"}"),
       "invalid string: ill-formed UTF-8 byte at line 1 column 22"},
      {text_error<PortToken>("{\"port\":80,\"token\":\"ab\xFF\xFE" "cd\"}"),
       "invalid string: ill-formed UTF-8 byte at line 1 column 27"},
      // a byte-order mark is not JSON
      {text_error<PortToken>("\xEF\xBB\xBF{\"port\":80,\"token\":\"t\"}"), "expected value at line 1 column 1"},
      // a wrong kind found at "[" or "{" stops before the bracket
      {text_error<BurnSubtitlesOptions>("{\"isAudio\": [1]}"),
       "invalid type: sequence, expected a boolean at line 1 column 12"},
      {text_error<PortToken>("{\"port\":{}}"), "invalid type: map, expected u16 at line 1 column 8"},
      {text_error<BurnSubtitlesOptions>("{\"isVertical\": true}"), "missing field `isAudio` at line 1 column 20"},
      {text_error<BurnSubtitlesOptions>("{\n  \"isAudio\": 1\n}"),
       "invalid type: integer `1`, expected a boolean at line 2 column 14"},
      {text_error<BurnSubtitlesOptions>("{\"isAudio\": true,}"), "trailing comma at line 1 column 18"},
      {text_error<std::vector<int32_t>>("[1, 2,]"), "trailing comma at line 1 column 7"},
      {text_error<std::vector<int32_t>>("[1 2]"), "expected `,` or `]` at line 1 column 4"},
      {text_error<std::vector<int32_t>>("[1, 2"), "EOF while parsing a list at line 1 column 5"},
      {text_error<BurnSubtitlesOptions>("{\"isAudio\" true}"), "expected `:` at line 1 column 12"},
      {text_error<BurnSubtitlesOptions>("{1: true}"), "key must be a string at line 1 column 2"},
      {text_error<BurnSubtitlesOptions>(""), "EOF while parsing a value at line 1 column 0"},
      {text_error<BurnSubtitlesOptions>("{\"isAudio\": true"), "EOF while parsing an object at line 1 column 16"},
      // array form from text: too long is "trailing characters", a last comma "trailing comma"
      {text_error<KnownSpeaker>("[\"a\", [1], 3]"), "trailing characters at line 1 column 12"},
      {text_error<KnownSpeaker>("[\"a\", [1],]"), "trailing comma at line 1 column 11"},
      {text_error<KnownSpeaker>("[\"a\"]"), "invalid length 1, expected struct KnownSpeaker with 2 elements at line 1 column 5"},
      {text_error<std::array<double, 2>>("[1, 2, 3]"), "trailing characters at line 1 column 8"},
      {text_error<RecordingConfig>("[\"\", true, false, 300, \"high\", 30, null, 1]"),
       "trailing characters at line 1 column 42"},
      // a NUL byte ends nothing: what follows the value is refused
      {text_error<bool>(std::string_view("true\0false", 10)), "trailing characters at line 1 column 5"},
      {text_error<PortToken>(std::string_view("{\"port\":1,\"token\":\"t\"}\0", 23)),
       "trailing characters at line 1 column 23"},
      {text_error<PortToken>(std::string_view("{\"port\":1,\"token\":\"t\"} \n\0", 27)),
       "trailing characters at line 2 column 1"},
  });
}

// Covers the ends of the number ranges, where a literal changes kind or fails outright, and
// strings that cannot be decoded.
TEST(RecordReader, HugeNumbersInvalidTextAndSurrogates) {
  // A double ends near 1.8e308, so this is refused instead of becoming infinity, while 1e308 below
  // still fits.
  EXPECT_EQ(text_error<double>("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(text_error<double>("-1e400"), "number out of range at line 1 column 6");
  EXPECT_EQ(text_error<double>("1e308"), "ok");
  // One more than the largest 64-bit unsigned value. It no longer fits an integer and is held as
  // floating point, so the complaint is about the type, unlike 4294967296 for a u32, which is an
  // integer out of range.
  EXPECT_EQ(text_error<uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  // One below the smallest 64-bit signed value, with the same switch to floating point.
  EXPECT_EQ(text_error<int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  // The smallest value itself must survive exactly; its magnitude is one more than the largest
  // positive int64_t, which makes it easy to lose when the sign is handled separately.
  EXPECT_EQ(*records::from_json_text<int64_t>("-9223372036854775808"), INT64_MIN);
  // A leading zero ends the number, so 0 is read and the 1 is left over.
  EXPECT_EQ(text_error<double>("01"), "trailing characters at line 1 column 2");
  // "-0" is the integer 0 for every integer field, from text and from a value
  EXPECT_EQ(*records::from_json_text<uint32_t>("-0"), 0u);
  EXPECT_EQ(*records::from_json_text<int64_t>("-0"), 0);
  // Parsing "-0" yields a stored signed integer of zero, which an unsigned field has to accept.
  EXPECT_EQ(*records::from_json<uint8_t>(Json::parse("-0")), 0u);
  EXPECT_EQ(text_error<PortToken>("{\"port\":-0,\"token\":\"\"}"), "ok");

  // Invalid UTF-8, lone surrogates and raw control characters fail with a position.
  for (std::string_view bad : {std::string_view("\"\xff\""), std::string_view("\"\xc3\""),
                               std::string_view("\"\xed\xa0\x80\""), std::string_view("\"\\ud800\""),
                               std::string_view("\"\\udc00\""), std::string_view("\"\\ud800\\u0041\""),
                               std::string_view("\"a\nb\""), std::string_view("\"\\x\"")}) {
    SCOPED_TRACE(std::string(bad));
    // Only the failure and its position are fixed here, not the wording. The inputs include a
    // stray byte, a cut-off two-byte sequence, a surrogate encoded as UTF-8, lone halves of a
    // surrogate pair, a raw newline and an unknown escape.
    const std::string error = text_error<std::string>(bad);
    EXPECT_NE(error, "ok");
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
  EXPECT_EQ(*records::from_json_text<std::string>("\"\\ud83d\\ude00 \\u00e9\""), "\xF0\x9F\x98\x80 \xC3\xA9");
}

// Depth must be limited by counting, not by running out of stack, and members that are skipped
// must not use stack per level either.
TEST(RecordReader, DeepNestingFailsWithoutExhaustingTheStack) {
  // Far beyond the limit and left unclosed, so a reader that recursed without a check would go
  // 200000 calls deep.
  const std::string deep(200000, '[');
  EXPECT_EQ(text_error<records::JsonValue>(deep), "recursion limit exceeded at line 1 column 128");
  // an unknown member is not examined: it may nest to any depth, only its
  // syntax is checked
  const std::string closed = deep + std::string(deep.size(), ']');
  EXPECT_EQ(text_error<PetConfig>("{\"junk\": " + closed + ", \"enabled\": true}"), "ok");
  EXPECT_EQ(text_error<PetConfig>("{\"junk\": {\"a\": " + closed + "}, \"enabled\": true}"), "ok");
  // Skipping still checks syntax. The text before the brackets is 26 bytes long and 200000
  // brackets follow, so the brace at column 200027 stands where a value is expected.
  EXPECT_EQ(text_error<PetConfig>("{\"enabled\": true, \"junk\": " + deep + "}"),
            "expected value at line 1 column 200027");
  // Without that brace the input simply ends, and the error names the last byte, 26 + 200000.
  EXPECT_EQ(text_error<PetConfig>("{\"enabled\": true, \"junk\": " + deep),
            "EOF while parsing a value at line 1 column 200026");
  const std::string field = "{\"id\":\"a\",\"ok\":true,\"json_body\":";
  // json_body belongs to the record, so unlike the unknown "junk" it is read and the limit
  // applies.
  EXPECT_EQ(text_error<CliJobResult>(field + deep), "recursion limit exceeded at line 1 column 159");

  Json nested = Json::array();
  // Starts from one empty array and wraps it 200 times, giving 201 levels. Building it in code
  // keeps the text reader out of this check.
  for (int i = 0; i < 200; ++i) nested = Json::array({std::move(nested)});
  EXPECT_EQ(records::from_json<records::JsonValue>(nested).error(), "recursion limit exceeded");
  // an unknown member of a parsed value is skipped without being walked
  Json pet = {{"enabled", false}, {"junk", nested}};
  // Holds the same value that was refused just above, and the read succeeds because "junk" is not
  // a field of the record.
  EXPECT_FALSE(records::from_json<PetConfig>(pet)->enabled);
}

// The limit: 127 levels of arrays and objects are read; the bracket that
// would open the 128th level is refused, and text names its column. A
// record's own brace counts as a level.
TEST(RecordReader, NestingLimitIsAHundredAndTwentySevenLevels) {
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Builds n levels without any text: the starting array is the first, so the loop adds n - 1.
  const auto parsed = [](int n) {
    Json v = Json::array();
    for (int i = 1; i < n; ++i) v = Json::array({std::move(v)});
    return v;
  };
  // These 32 bytes open the record's brace, which is level 1, so the value after them may hold 126
  // more levels.
  const std::string field = "{\"id\":\"a\",\"ok\":true,\"json_body\":";
  struct Case {
    std::string actual;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {text_error<records::JsonValue>(arrays(127)), "ok"},
      {text_error<records::JsonValue>(arrays(128)), "recursion limit exceeded at line 1 column 128"},
      {text_error<records::JsonValue>(" \n  " + arrays(128)), "recursion limit exceeded at line 2 column 130"},
      {text_error<CliJobResult>(field + arrays(126) + "}"), "ok"},
      // an object holding 127 arrays is 128 levels deep
      {text_error<CliJobResult>(field + arrays(127) + "}"), "recursion limit exceeded at line 1 column 159"},
      {text_error<CliJobResult>(field + arrays(128) + "}"), "recursion limit exceeded at line 1 column 159"},
      {records::from_json<records::JsonValue>(parsed(127)) ? "ok" : "refused", "ok"},
      {records::from_json<records::JsonValue>(parsed(128)).error(), "recursion limit exceeded"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(cases[i].actual, cases[i].expected);
  }
}

// Successful reads: which members may be missing, what they hold then, and how the object and
// array forms relate.
TEST(RecordReader, ObjectFormRules) {
  // any member order, unknown members of any kind ignored, keys case-sensitive
  auto a = records::from_json_text<BurnSubtitlesOptions>(
      R"({"overwrite": true, "Cover": 5, "extra": {"x": [1, {"y": null}]}, "fontSize": 20, "isAudio": true})");
  // Ends the test before the result is dereferenced and prints the reason.
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_audio);
  EXPECT_TRUE(a->overwrite);
  EXPECT_EQ(a->font_size, 20);
  // "Cover" differs in case from the real key, so it is an unknown member: its 5 is neither stored
  // nor rejected as a wrong type.
  EXPECT_FALSE(a->cover.has_value());

  // only the required key: optional absent, default kept
  auto b = records::from_json<BurnSubtitlesOptions>(Json::parse(R"({"isAudio": false, "cover": null})"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->overwrite);
  // A null and an absent key leave an optional in the same empty state.
  EXPECT_FALSE(b->cover.has_value());
  EXPECT_FALSE(b->preview_offset_sec.has_value());

  // integers are read by float fields; f32 keeps the nearest 32-bit value
  auto s = records::from_json<KnownSpeaker>(Json::parse(R"({"name": "n", "embedding": [1, 0.5, 0.1, -2]})"));
  ASSERT_TRUE(s);
  // Exact comparison works because 0.1 is rounded to the same nearest 32-bit value as the literal
  // 0.1f.
  EXPECT_EQ(s->embedding, (std::vector<float>{1.0f, 0.5f, 0.1f, -2.0f}));

  // every key defaulted: {} and [] give the member initializers
  for (std::string_view text : {"{}", "[]"}) {
    // Only a record in which no field is required accepts both empty forms; BurnSubtitlesOptions
    // refuses "[]" for lack of its first element.
    auto r = records::from_json_text<RecordingConfig>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->quality, "medium");
    EXPECT_EQ(r->fps, 30u);
    EXPECT_TRUE(r->record_microphone);
    EXPECT_EQ(r->chunk_duration_seconds, 300u);
  }
  auto two = records::from_json_text<RecordingConfig>(R"(["/tmp/out", false])");
  ASSERT_TRUE(two);
  // Two elements fill the first two declared fields, and the remaining fields keep their
  // initializers. Reordering the fields would change what such an array means.
  EXPECT_EQ(two->output_dir, "/tmp/out");
  EXPECT_FALSE(two->record_microphone);
  EXPECT_EQ(two->fps, 30u);
  auto fps_caps = records::from_json_text<RecordingConfig>(R"({"Fps": 5})");
  // "Fps" is ignored as unknown, so the result is the default 30, not 5.
  EXPECT_EQ(fps_caps->fps, 30u);

  // the second spelling fills the same field
  auto sub = records::from_json_text<CliJobSubtitle>(R"({"text": "hi", "startTime": 1.5})");
  ASSERT_TRUE(sub);
  // The key `startTime` lands in start_time, the same member that `start_time` fills.
  EXPECT_EQ(sub->start_time, 1.5);

  // optional fields with defaults may be left out of the array form
  auto res = records::from_json_text<CliJobResult>(R"(["id-1", true])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->id, "id-1");
  // Two elements are enough here because the fields after them have defaults; an optional without
  // one would need a null in its place.
  EXPECT_FALSE(res->subtitles.has_value());

  // enum given in object form; nested list of records in either form
  auto item = records::from_json_text<std::vector<TimelineExportItem>>(
      R"([{"type": {"audio": null}, "src": "a", "fromSeconds": 0}, ["video", "b", 2, 1.5]])");
  ASSERT_TRUE(item) << item.error();
  // The list mixes an object and an array, and the object spells its variant as {"audio": null};
  // both choices are made anew for each element.
  EXPECT_EQ((*item)[0].type, ItemKind::Audio);
  EXPECT_EQ((*item)[1].type, ItemKind::Video);
  EXPECT_EQ((*item)[1].playback_rate, 1.5);
}

// A value of any shape is stored as it came. Its member order is visible when it is written out
// again, so it must not be sorted.
TEST(RecordReader, AnyJsonValueKeepsMemberOrderAndNullIsAbsent) {
  auto r = records::from_json_text<CliJobResult>(
      R"({"id": "x", "ok": true, "json_body": {"z": 1, "a": [1.5, {"b": null}], "m": "é"}})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->json_body.has_value());
  // Sorted keys would come out as a, m, z; the expected text keeps z, a, m.
  EXPECT_EQ(records::dump(r->json_body->get()), R"({"z":1,"a":[1.5,{"b":null}],"m":"é"})");
  auto n = records::from_json_text<CliJobResult>(R"({"id": "x", "ok": true, "json_body": null})");
  ASSERT_TRUE(n);
  // The optional takes the null for itself, so the field is empty instead of holding a JSON null.
  EXPECT_FALSE(n->json_body.has_value());

  // a repeated key inside an any-value keeps its first place and the last value
  auto dup = records::from_json_text<records::JsonValue>(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(dup);
  // This differs from a record, where a repeated key is an error. The later 3 replaces the 1 in
  // place, so "a" still comes before "b".
  EXPECT_EQ(records::dump(dup->get()), R"({"a":3,"b":2})");
}

// A list is read completely or not at all: the first speaker is valid, yet the result carries only
// the error of the second.
TEST(RecordReader, FailedReadsLeaveNothingBehind) {
  // the failing element of a list fails the whole list
  auto r = records::from_json_text<std::vector<KnownSpeaker>>(
      R"([{"name": "a", "embedding": [1]}, {"name": "b", "embedding": ["x"]}])");
  ASSERT_FALSE(r);
  // Column 65 is the closing quote of "x", the element that failed.
  EXPECT_EQ(r.error(), "invalid type: string \"x\", expected f32 at line 1 column 65");
}

}  // namespace

// The look before reading: nesting past the readers' limit anywhere,
// brackets inside strings not counted.
TEST(NestingFault, CountsBracketsOutsideStrings) {
  const auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Both string rows carry 500 unclosed brackets that must not count. In the second, the backslash
  // keeps the quote from ending the string; taken as the end, it would expose the braces after it.
  // Four stray closers must not buy extra depth or cause a fault, as balance is not checked here.
  const std::pair<std::string, bool> cases[] = {
      {deep(127), false},
      {deep(128), true},
      {R"({"a":")" + std::string(500, '[') + R"("})", false},
      {R"({"a":"\")" + std::string(500, '{') + R"("})", false},  // an escaped quote does not end the string
      {"{\"skipped\":" + deep(200'000) + "}", true},
      {"]]]]" + deep(127), false},  // stray closers never go below zero
  };
  for (const auto& [text, fault] : cases) {
    auto got = records::nesting_fault(text);
    EXPECT_EQ(got.has_value(), fault) << text.substr(0, 40);
    if (got) {
      // The message exists only for a fault, so its text is looked at only then.
      EXPECT_NE(got->find("(nesting deeper than 127 levels)"), std::string::npos) << *got;
    }
  }
  // The position is a byte offset counted from 1, with no line or column: the 128th bracket is
  // byte 128.
  EXPECT_EQ(*records::nesting_fault(deep(128)), "recursion limit exceeded at byte 128 (nesting deeper than 127 levels)");
}
