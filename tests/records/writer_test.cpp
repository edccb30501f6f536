// Writing records: byte-exact compact and pretty forms, skip rules, floats
// and string escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "sample_records.h"

namespace {

using records::Json;
using namespace sample;

// Fills records and plain values, writes them through the compact and pretty writers, and compares
// the result with literal text, so key order, spacing and number format count. The message built
// here feeds both the compact test and the read-back test. Changing it means editing the compact
// test's literal, while the read-back test adapts because it compares one written text with
// another. It leaves stop_reason unset to show a null beside filled fields.
AgentMessage full_message() {
  AgentMessage m;
  m.role = "assistant";
  m.content = "say \"hi\"\\\nnext line: héllo/ok";
  m.model = "qwen";
  m.usage = TokenUsage{12, 34};
  // The expected text has projectHash before a, so Json must keep insertion order; a key-sorting
  // JSON type would fail the compact test.
  m.metadata = records::JsonValue(Json::parse(R"({"projectHash": "abc", "a": [1, 2.5]})"));
  m.tags = {"a", "b"};
  m.stage = Stage::Completed;
  m.score = 0.1f;
  m.progress = 1.0;
  m.validated_platforms = {{"youtube", true}, {"bilibili", false}};
  m.offset_ms = -5;
  return m;
}

TEST(RecordWriter, CompactFormKeepsDeclarationOrderAndSkipRules) {
  EXPECT_EQ(records::to_json(full_message()),
            R"({"role":"assistant","content":"say \"hi\"\\\nnext line: héllo/ok","model":"qwen",)"
            R"("usage":{"input":12,"output":34},"metadata":{"projectHash":"abc","a":[1,2.5]},)"
            R"("stop_reason":null,"tags":["a","b"],"stage":"completed","score":0.1,"progress":1.0,)"
            R"("validatedPlatforms":{"bilibili":false,"youtube":true},"offset_ms":-5})");

  // absent values with a skip rule are left out; without one they are null
  AgentMessage bare;
  // JSON has no number for NaN or infinity, so both are written as null, even though these members
  // are not optional.
  bare.progress = std::nan("");
  bare.score = std::numeric_limits<float>::infinity();
  // The empty tags and map print as [] and {} and not null, since those members are plain
  // containers without an absent state.
  EXPECT_EQ(records::to_json(bare),
            R"({"role":"","content":"","stop_reason":null,"tags":[],"stage":"analyzing",)"
            R"("score":null,"progress":null,"validatedPlatforms":{},"offset_ms":null})");

  CliJobResult result;
  result.id = "j";
  EXPECT_EQ(records::to_json(result),
            R"({"id":"j","ok":false,"summary":null,"subtitles":null,"json_body":null,"error":null,"needs_auth":null})");
  // An optional holding an empty list counts as present, so null turns into [].
  result.subtitles = std::vector<CliJobSubtitle>{};
  EXPECT_EQ(records::to_json(result),
            R"({"id":"j","ok":false,"summary":null,"subtitles":[],"json_body":null,"error":null,"needs_auth":null})");
  EXPECT_EQ(records::to_json(Empty{}), "{}");
}

TEST(RecordWriter, PrettyForm) {
  EXPECT_EQ(records::to_json_pretty(PetConfig{true, std::nullopt, 3.5}),
            "{\n  \"enabled\": true,\n  \"x\": null,\n  \"y\": 3.5\n}");
  EXPECT_EQ(records::to_json_pretty(Empty{}), "{}");

  AgentMessage m;
  m.role = "user";
  m.usage = TokenUsage{1, 2};
  m.tags = {"x"};
  // Nesting adds two spaces per level. The skipped model and metadata leave neither a blank line
  // nor a stray comma, and the empty map stays on one line.
  EXPECT_EQ(records::to_json_pretty(m),
            "{\n"
            "  \"role\": \"user\",\n"
            "  \"content\": \"\",\n"
            "  \"usage\": {\n"
            "    \"input\": 1,\n"
            "    \"output\": 2\n"
            "  },\n"
            "  \"stop_reason\": null,\n"
            "  \"tags\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"stage\": \"analyzing\",\n"
            "  \"score\": 0.0,\n"
            "  \"progress\": 0.0,\n"
            "  \"validatedPlatforms\": {},\n"
            "  \"offset_ms\": null\n"
            "}");
  EXPECT_EQ(records::to_json_pretty(std::vector<int>{}), "[]");
  EXPECT_EQ(records::dump_pretty(Json::parse(R"({"a": [], "b": {}, "c": [{}]})")),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    {}\n  ]\n}");
}

TEST(RecordWriter, FloatTexts) {
  struct F64 {
    double value;
    const char* text;
  };
  // The rows straddle the switch to exponent form: 1e15 is spelled out but 1e16 is not, and 1e-5
  // becomes 0.00001 while 1e-6 keeps its exponent. Whole numbers keep ".0".
  for (const auto& [value, text] : std::vector<F64>{
           {0.1, "0.1"},
           {1.0, "1.0"},
           {5.0, "5.0"},
           {-0.0, "-0.0"},
           {0.0, "0.0"},
           {-2.5, "-2.5"},
           {1e21, "1e21"},
           {1e16, "1e16"},
           {1e15, "1000000000000000.0"},
           {123456789.125, "123456789.125"},
           {0.3, "0.3"},
           {1.0 / 3.0, "0.3333333333333333"},
           {1e-5, "0.00001"},
           {1e-6, "1e-6"},
           {2.5e-7, "2.5e-7"},
           {1.5e300, "1.5e300"},
           {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
           {std::numeric_limits<double>::denorm_min(), "5e-324"},
           {std::nan(""), "null"},
           {std::numeric_limits<double>::infinity(), "null"},
           {-std::numeric_limits<double>::infinity(), "null"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(records::to_json(value), text);
    EXPECT_EQ(records::format_f64(value), text);
    // The "null" rows stop here: null is no number to read back, and NaN does not even equal
    // itself.
    if (std::isfinite(value)) {
      // Exact equality is intended, as the short text must parse to the same double. Since -0.0 ==
      // 0.0, only the text checks above pin the sign of zero.
      EXPECT_EQ(*records::from_json_text<double>(text), value);
    }
  }
  struct F32 {
    float value;
    const char* text;
  };
  // The switch points differ from double: 1e12f is spelled out and 1e13f is not, while 1e-6f is
  // still written as 0.000001.
  for (const auto& [value, text] : std::vector<F32>{
           {0.1f, "0.1"},
           {0.7f, "0.7"},
           {1.0f, "1.0"},
           {-0.0f, "-0.0"},
           {16777216.0f, "16777216.0"},
           {1e12f, "1000000000000.0"},
           {1e13f, "1e13"},
           {3.4028235e38f, "3.4028235e38"},
           {1e-6f, "0.000001"},
           {1e-7f, "1e-7"},
           {0.33333334f, "0.33333334"},
           {std::nanf(""), "null"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(records::to_json(value), text);
    if (std::isfinite(value)) {
      EXPECT_EQ(*records::from_json_text<float>(text), value);
    }
  }
}

TEST(RecordWriter, StringEscaping) {
  EXPECT_EQ(records::to_json(std::string("q\"b\\n\nr\rt\tf\fb\b\x01\x1f\x7f/é😀")),
            "\"q\\\"b\\\\n\\nr\\rt\\tf\\fb\\b\\u0001\\u001f\x7f/é😀\"");
  // bytes that are not UTF-8 never reach the output as such
  EXPECT_EQ(records::to_json(std::string("a\xff" "b\xc3")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids. Each byte gets its
  // own U+FFFD, hence three replacements.
  EXPECT_EQ(records::to_json(std::string("\xed\xa0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(RecordWriter, DeeplyNestedValuesAreWritten) {
  // A value built from outside input may nest deeper than a reader allows.
  Json deep = Json::array();
  // Moving hands over the nested value; copying would walk the whole tree again in each round.
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  const std::string text = records::dump(deep);
  // The first array plus 100000 wrappers make 100001 arrays, each adding two brackets: 200002
  // characters.
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  Json obj = {{"a", {{"b", {1, 2}}, {"c", Json::object()}}}, {"d", nullptr}};
  EXPECT_EQ(records::dump(obj), R"({"a":{"b":[1,2],"c":{}},"d":null})");
}

TEST(RecordWriter, WrittenRecordsReadBack) {
  const AgentMessage m = full_message();
  auto back = records::from_json_text<AgentMessage>(records::to_json(m));
  // Stops the test with the reader's error before *back is used without a value.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(records::to_json(*back), records::to_json(m));
  auto pretty_back = records::from_json_text<AgentMessage>(records::to_json_pretty(m));
  ASSERT_TRUE(pretty_back) << pretty_back.error();
  // The pretty text is read and written again in compact form, so the layout must not affect the
  // values.
  EXPECT_EQ(records::to_json(*pretty_back), records::to_json(m));

  RecordingConfig c;
  c.crop_area = std::array<double, 4>{0, 0.5, 1, 2};
  EXPECT_EQ(records::to_json(c),
            R"({"output_dir":"","record_microphone":true,"record_system_audio":false,)"
            R"("chunk_duration_seconds":300,"quality":"medium","fps":30,"crop_area":[0.0,0.5,1.0,2.0]})");
  // A tuple becomes an array in element order, and uint8_t is written as the number 7, not as a
  // character.
  EXPECT_EQ(records::to_json(std::tuple<std::string, uint8_t, bool>{"a", 7, true}), R"(["a",7,true])");
}

}  // namespace
