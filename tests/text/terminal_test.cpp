#include <gtest/gtest.h>

#include "text/terminal.h"

// What a hostile text becomes on its way to a terminal.
TEST(TerminalText, ControlCharactersBecomeVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text, 日本, \\x1b as typed", "plain text, 日本, \\x1b as typed"},
      {"lines\nand\ttabs stay\n", "lines\nand\ttabs stay\n"},
      {"crlf\r\nends\r\n", "crlf\nends\n"},
      {"bad\x1b[31mRED\x1b]0;title\aX\r", "bad\\u001b[31mRED\\u001b]0;title\\u0007X\\u000d"},
      {"over\rwrite", "over\\u000dwrite"},
      {std::string("nul\0bs\b del\x7f", 12), "nul\\u0000bs\\u0008 del\\u007f"},
      {"c1 \xc2\x9b" "31m and \xc2\x85 next", "c1 \\u009b31m and \\u0085 next"},
      {"not utf-8 \x9b\xff", "not utf-8 \\x9b\\xff"},
      {"\xc2\xa0 no-break space stays", "\xc2\xa0 no-break space stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::inert(c.in), c.out) << c.in;
}

TEST(TerminalText, LongTextsAreCutWithANoteOfTheirSize) {
  EXPECT_EQ(text::excerpt("short", 10), "short");
  EXPECT_EQ(text::excerpt("0123456789abc", 10), "0123456789\n[... cut: 13 bytes in all]");
  // Never half a character: "é" is two bytes.
  EXPECT_EQ(text::excerpt("aé", 2), "a\n[... cut: 3 bytes in all]");
  // A body read only up to a cap: its declared size, or that it is larger.
  EXPECT_EQ(text::excerpt("0123456789", 4, 104857600), "0123\n[... cut: 104857600 bytes in all]");
  EXPECT_EQ(text::excerpt("0123456789", 4, 10, true), "0123\n[... cut: more than 10 bytes in all]");
}
