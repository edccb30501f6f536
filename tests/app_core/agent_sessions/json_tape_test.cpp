// The fast line reader must accept exactly what the JSON DOM reader accepts
// (it decides which session lines are skipped) and decode strings the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app_core/file_ops/agent_json_tape.h"

namespace agent_sessions_test {
namespace {

using app_core::file_ops::agent_detail::JsonTape;

TEST(JsonTape, AcceptsWhatTheDomReaderAccepts) {
  const std::string long_text = std::string(37, 'a') + "\\\"" + std::string(20, 'b');
  const std::string texts[] = {
      // valid
      "{}", "[]", " { \"a\" : [1, -0, 0.5, 1e10, -2E-3, true, false, null] } ",
      "\"plain\"", "\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", "\"\\u00e9 \\u4e2d \\ud83d\\ude00\"",
      "\"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"", "\"" + long_text + "\"",
      "{\"k\":{\"k\":{\"k\":[[[{}]]]}}}", "123", "\"\\u0000\"",
      // invalid
      "", "   ", "{", "{\"a\":1,}", "[1,]", "[1 2]", "{\"a\" 1}", "{a:1}", "'x'", "01", "1.",
      ".5", "-", "1e", "+1", "tru", "nul", "[1]x", "{} {}", "\"unterminated", "\"bad \\x escape\"",
      "\"raw \x01 control\"", "\"tab\tinside\"", "\"\\ud800 lone high\"", "\"\\udc00 lone low\"",
      "\"\\ud800\\u0041 bad pair\"", "\"\\u12G4\"", "\"\xff\xfe\"", "\"\xc0\xaf overlong\"",
      "\"\xed\xa0\x80 surrogate bytes\"", "\"\xe4\xb8 cut\"", "[\"" + long_text + "\xc3\"]",
      "{\"a\":1}\x80", "NaN", "[1,,2]", "{\"a\":1 \"b\":2}",
  };
  JsonTape tape;
  for (const std::string& text : texts) {
    EXPECT_EQ(tape.parse(text), nlohmann::json::accept(text)) << "text: " << text;
  }
}

TEST(JsonTape, DecodesStringsAndFindsMembers) {
  const std::string text =
      R"({"type":"user","t\u0079pe":"last wins","n":18446744073709551615,"big":18446744073709551616,)"
      R"("neg":-1,"f":3.0,"s":"a\"b\\c\u00e9\ud83d\ude00\n","arr":[1,{"x":2}],"e":{}})";
  JsonTape tape;
  ASSERT_TRUE(tape.parse(text));
  const auto dom = nlohmann::json::parse(text);
  EXPECT_EQ(tape.string_member(0, "type"), "last wins");
  EXPECT_EQ(tape.string_member(0, "s"), dom["s"].get<std::string>());
  EXPECT_EQ(tape.unsigned_value(*tape.member(0, "n")), UINT64_MAX);
  EXPECT_FALSE(tape.unsigned_value(*tape.member(0, "big")));
  EXPECT_FALSE(tape.unsigned_value(*tape.member(0, "neg")));
  EXPECT_FALSE(tape.unsigned_value(*tape.member(0, "f")));
  EXPECT_FALSE(tape.member(0, "missing"));
  const auto arr = *tape.member(0, "arr");
  const auto first = tape.first_child(arr);
  ASSERT_NE(first, JsonTape::kNone);
  EXPECT_EQ(tape.raw(tape.next(first)), R"({"x":2})");
  EXPECT_EQ(tape.first_child(*tape.member(0, "e")), JsonTape::kNone);
}

TEST(JsonTape, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  JsonTape tape;
  EXPECT_FALSE(tape.parse(deep));
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(tape.parse(fine));
}

}  // namespace
}  // namespace agent_sessions_test
