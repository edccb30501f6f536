// The fast line reader must accept exactly what the JSON DOM reader accepts
// (it decides which session lines are skipped) and decode strings the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app_core/file_ops/agent_json_tape.h"
#include "app_core/file_ops/agent_sessions_detail.h"
#include "text/utf8.h"

namespace agent_sessions_test {
namespace {

using app_core::file_ops::agent_detail::JsonTape;

// Runs a check once with the vector string scan (where the machine has it)
// and once with the portable one.
template <typename Check>
void with_both_scans(Check check) {
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable scan" : "vector scan");
    JsonTape::use_portable_scan_for_tests(portable);
    check();
  }
  JsonTape::use_portable_scan_for_tests(false);
}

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
      // numbers a double cannot hold are refused; tiny ones become zero
      "1e400", "-1e400", "[1e309]", "1E+999", std::string(400, '9'), "1e-400", "1e308",
      "18446744073709551616", "-9223372036854775809",
  };
  with_both_scans([&] {
    JsonTape tape;
    for (const std::string& text : texts) {
      EXPECT_EQ(tape.parse(text), nlohmann::json::accept(text)) << "text: " << text;
    }
  });
}

// Strings are where the fast scan takes shortcuts (whole blocks at a time,
// escapes worked out with carries across block edges), so random strings
// dense in the bytes that matter, from a few bytes to a few blocks long,
// must be accepted and decoded exactly as the DOM reader does.
TEST(JsonTape, RandomStringsMatchTheDomReader) {
  const std::vector<std::string> fragments = {
      "a", "b", "u", "0", "D", "8", "C", "f", "n", "x", " ", "\\", "\\", "\\", "\"", "\"",
      "\\u", "\\ud83d", "\\ude00", "\\u00e9", "\\n", "\\\\", "\\\"", "\x01", "\x1f", "\t",
      "\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xc3", "\xa9", "\xff",
      "\xed\xa0\x80", "\xc0\xaf", std::string(31, 'p'), std::string(63, 'q')};
  std::mt19937 random(20251217);
  std::vector<std::string> texts;
  for (int n = 0; n < 6000; ++n) {
    std::string body;
    const int count = static_cast<int>(random() % 40);
    for (int k = 0; k < count; ++k) body += fragments[random() % fragments.size()];
    const std::string padding(random() % 70, ' ');
    texts.push_back("\"" + body + "\"");
    texts.push_back(padding + "{\"k\":\"" + body + "\",\"n\":[1,\"" + body + "\"]}");
  }
  // Valid strings with every kind of character, written by the DOM writer.
  for (int n = 0; n < 2000; ++n) {
    std::u32string chars;
    const int count = static_cast<int>(random() % 150);
    for (int k = 0; k < count; ++k) {
      const char32_t pick[] = {U'a', U'"', U'\\', U'\n', U'\x01', U'\x7f', U'\u00e9',
                               U'\u4e2d', U'\U0001F600', static_cast<char32_t>(random() % 0x250)};
      chars += pick[random() % std::size(pick)];
    }
    std::string utf8;
    for (const char32_t c : chars) text::utf8::append(utf8, c);
    std::string text = nlohmann::json(utf8).dump();
    texts.push_back(text);
    // The same text cut short or with one byte changed.
    texts.push_back(text.substr(0, random() % text.size()));
    text[random() % text.size()] = static_cast<char>(random() % 256);
    texts.push_back(text);
  }
  with_both_scans([&] {
    JsonTape tape;
    std::size_t accepted = 0;
    for (const std::string& text : texts) {
      const bool expected = nlohmann::json::accept(text);
      ASSERT_EQ(tape.parse(text), expected)
          << "text: " << nlohmann::json(text).dump(-1, ' ', true,
                                                   nlohmann::json::error_handler_t::replace);
      if (!expected || text.front() != '"') continue;
      ++accepted;
      ASSERT_EQ(tape.string(0), nlohmann::json::parse(text).get<std::string>()) << text;
    }
    EXPECT_GT(accepted, 2000u);  // the table above is not all broken
  });
}

TEST(JsonTape, DecodesStringsAndFindsMembers) {
  const std::string text =
      R"({"type":"user","t\u0079pe":"last wins","n":18446744073709551615,"big":18446744073709551616,)"
      R"("neg":-1,"f":3.0,"s":"a\"b\\c\u00e9\ud83d\ude00\n","arr":[1,{"x":2}],"e":{}})";
  JsonTape tape;
  ASSERT_TRUE(tape.parse(text));
  const auto dom = nlohmann::json::parse(text);
  const auto [type, s, n, big, neg, f, missing, arr, e] = tape.members<9>(
      0, {"type", "s", "n", "big", "neg", "f", "missing", "arr", "e"});
  EXPECT_EQ(tape.string_if(type), "last wins");
  EXPECT_TRUE(tape.string_is(type, "last wins"));
  EXPECT_EQ(tape.string_if(s), dom["s"].get<std::string>());
  EXPECT_FALSE(tape.string_if(n));
  EXPECT_EQ(tape.unsigned_value(n), UINT64_MAX);
  EXPECT_FALSE(tape.unsigned_value(big));
  EXPECT_FALSE(tape.unsigned_value(neg));
  EXPECT_FALSE(tape.unsigned_value(f));
  EXPECT_EQ(missing, JsonTape::kNone);
  EXPECT_EQ(tape.members<1>(n, {"x"})[0], JsonTape::kNone);  // not an object
  const auto first = tape.first_child(arr);
  ASSERT_NE(first, JsonTape::kNone);
  EXPECT_EQ(tape.raw(tape.next(first)), R"({"x":2})");
  EXPECT_EQ(tape.first_child(e), JsonTape::kNone);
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
