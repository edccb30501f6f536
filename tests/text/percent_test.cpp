#include "text/percent.h"

#include <gtest/gtest.h>

namespace {

using text::PlusIs;

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view in;
    PlusIs plus;
    std::string_view out;
  };
  const Case cases[] = {
      {"a%20b", PlusIs::Literal, "a b"},
      {"%41%6a%4A", PlusIs::Literal, "AjJ"},  // either case of hex digit
      {"a+b", PlusIs::Literal, "a+b"},
      {"a+b", PlusIs::Space, "a b"},
      {"%2B+", PlusIs::Space, "+ "},          // an encoded plus stays a plus
      {"100%", PlusIs::Literal, "100%"},      // "%" at the end
      {"%4", PlusIs::Literal, "%4"},          // one digit only
      {"%zz%4g", PlusIs::Literal, "%zz%4g"},  // not hexadecimal
      {"%%41", PlusIs::Literal, "%A"},
      {"%2541", PlusIs::Literal, "%41"},      // decoded once, not twice
      {"%E4%BD%A0", PlusIs::Literal, "\xE4\xBD\xA0"},
      {"%5Bid%5D", PlusIs::Literal, "[id]"},  // a page path of the interface
      {"%g1", PlusIs::Literal, "%g1"},
      {"", PlusIs::Space, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(text::percent_decode(c.in, c.plus), c.out);
  }
  // bytes, not text: a NUL and a lone high byte come through as they are
  EXPECT_EQ(text::percent_decode("a%00b%FF", PlusIs::Literal), std::string("a\0b\xFF", 4));
}

}  // namespace
