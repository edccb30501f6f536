// Cutting text into lines, and trimming by byte.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "text/lines.h"
#include "text/trim.h"

namespace {

using Lines = std::vector<std::string_view>;

TEST(Lines, CutAtLineFeedsWithCarriageReturnsBeforeThem) {
  struct Case {
    std::string_view text;
    Lines lines;
    Lines dropping_cr;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
      {"\n", {""}, {""}},
      {"a\r\nb\r", {"a", "b\r"}, {"a", "b"}},  // a final "\r" with no "\n" after it
      {"a\rb\n", {"a\rb"}, {"a\rb"}},          // a "\r" inside a line is text
      {"a\r\r\n", {"a\r"}, {"a\r"}},           // one "\r" goes with the "\n"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::split_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(text::split_lines_dropping_cr(c.text), c.dropping_cr) << c.text;
  }
}

TEST(Trim, TakesTheGivenBytesOffTheEnds) {
  struct Case {
    std::string_view text, chars, both, start, end;
  };
  const Case cases[] = {
      {" \t\n\v\f\ra b\r\n", text::kAsciiSpace, "a b", "a b\r\n", " \t\n\v\f\ra b"},
      {" \ta\r\n", text::kBlankAndTab, "a\r\n", "a\r\n", " \ta\r\n"},
      {"   ", text::kAsciiSpace, "", "", ""},
      {"", text::kAsciiSpace, "", "", ""},
      {"\xC2\xA0x\xC2\xA0", text::kAsciiSpace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"\r x \r", " \t\r", "x", "x \r", "\r x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.text, c.chars), c.both) << c.text;
    EXPECT_EQ(text::trim_start(c.text, c.chars), c.start) << c.text;
    EXPECT_EQ(text::trim_end(c.text, c.chars), c.end) << c.text;
  }
  EXPECT_EQ(text::trim(" \v x \f"), "x");  // the default is ASCII white space
}

}  // namespace
