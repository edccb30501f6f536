/*
 * Checks that text::debug_quote wraps and escapes text, and that text::debug_optional writes None
 * or a quoted value inside Some(...).
 */
#include <gtest/gtest.h>

#include "text/debug_quote.h"

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length, 5, because a string built from the bare literal would end at
  // "nul".
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"Notes App", R"("Notes App")"},
      {"say \"hi\"\\now", R"("say \"hi\"\\now")"},
      {"a\tb\r\nc", R"("a\tb\r\nc")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"Café 日本", "\"Café 日本\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.in), c.out) << c.in;
  EXPECT_EQ(text::debug_optional(std::nullopt), "None");
  EXPECT_EQ(text::debug_optional(std::string("a\"b")), R"(Some("a\"b"))");
}
