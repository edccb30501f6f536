#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace utf8 = text::utf8;

namespace {

const std::string R(utf8::kReplacement);

struct ByteCase {
  const char* label;
  std::string_view bytes;
  bool valid;
  std::string lossy;           // one U+FFFD per maximal invalid subpart
  std::string lossy_per_byte;  // one U+FFFD per invalid byte
};

std::string_view sv(const char* s, std::size_t n) { return {s, n}; }

TEST(Utf8, ValidityAndRepair) {
  const ByteCase cases[] = {
      {"empty", "", true, "", ""},
      {"ascii", "plain text", true, "plain text", "plain text"},
      {"nul byte", sv("a\0b", 3), true, std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two/three/four bytes", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {"boundaries", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"stray byte", "a\xFF" "b", false, "a" + R + "b", "a" + R + "b"},
      {"lone continuation", "\x80", false, R, R},
      // Overlong forms: their lead bytes (C0, C1) or second bytes never fit.
      {"overlong slash", "\xC0\xAF", false, R + R, R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", false, R + R + R, R + R + R},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", false, R + R + R + R, R + R + R + R},
      // Surrogates U+D800 and U+DFFF.
      {"surrogate high", "\xED\xA0\x80", false, R + R + R, R + R + R},
      {"surrogate low", "x\xED\xBF\xBFy", false, "x" + R + R + R + "y", "x" + R + R + R + "y"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R, R + R + R + R},
      {"F5 lead", "\xF5\x80", false, R + R, R + R},
      // Truncated sequences: the fitting prefix is one subpart.
      {"truncated 2 of 3", "\xE2\x82", false, R, R + R},
      {"truncated 3 of 4", "\xF0\x9F\x98", false, R, R + R + R},
      {"truncated before ascii", "\xE2\x82" "a", false, R + "a", R + R + "a"},
      {"truncated before valid", "\xF0\x9F\xC3\xA9", false, R + "\xC3\xA9", R + R + "\xC3\xA9"},
      {"two lead bytes", "\xC3\xC3\xA9", false, R + "\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy);
    EXPECT_EQ(utf8::lossy_per_byte(c.bytes), c.lossy_per_byte);
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.bytes)));
    EXPECT_TRUE(utf8::is_valid(utf8::lossy_per_byte(c.bytes)));
  }
}

TEST(Utf8, FirstFault) {
  const struct {
    std::string_view bytes;
    std::size_t index, length;
    bool truncated;
  } cases[] = {
      {"ab\xFF", 2, 1, false},                // no lead byte: one byte even at the end
      {"\xC3\xA9\x80x", 2, 1, false},          // lone continuation after valid text
      {"a\xE2\x82" "a", 1, 2, false},          // broken off by another character
      {"a\xE2\x82", 1, 2, true},               // ends early
      {"\xF0\x9F\x98", 0, 3, true},
      {"\xE0\x80\x80", 0, 1, false},           // overlong: the second byte never fits
      {"\xED\xA0\x80", 0, 1, false},           // surrogate
      {"\xE0", 0, 1, true},
  };
  for (const auto& c : cases) {
    const auto fault = utf8::first_fault(c.bytes);
    ASSERT_TRUE(fault) << c.bytes;
    EXPECT_EQ(fault->index, c.index) << c.bytes;
    EXPECT_EQ(fault->length, c.length) << c.bytes;
    EXPECT_EQ(fault->truncated, c.truncated) << c.bytes;
  }
  EXPECT_FALSE(utf8::first_fault("\xC3\xA9\xF0\x9F\x98\x80"));
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t cp : {U'\0', U'A', U'\x7F', U'\x80', U'\xE9', U'\x7FF', U'\x800', U'\x2713', U'\xD7FF',
                      U'\xE000', U'\xFFFD', U'\xFFFF', U'\x10000', U'\x1F600', U'\x10FFFF'}) {
    std::string text;
    utf8::append(text, cp);
    char32_t seen = 0;
    EXPECT_EQ(utf8::sequence_length(text, 0, &seen), text.size()) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(seen, cp);
    std::size_t i = 0;
    EXPECT_EQ(utf8::decode(text, i), cp);
    EXPECT_EQ(i, text.size());
  }
  // An invalid byte reads as U+FFFD and moves by one byte.
  const std::string_view bad = "\xE2\x82" "a";
  std::size_t i = 0;
  EXPECT_EQ(utf8::decode(bad, i), U'\xFFFD');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(utf8::decode(bad, i), U'\xFFFD');
  EXPECT_EQ(utf8::decode(bad, i), U'a');
  EXPECT_EQ(i, bad.size());
  EXPECT_EQ(utf8::sequence_length("\xED\xA0\x80", 0), 0u);
  EXPECT_EQ(utf8::sequence_length("\xC1\xBF", 0), 0u);
}

TEST(Utf8, CutsNeverSplitACharacter) {
  const struct {
    std::string_view text;
    std::size_t n;
    std::string_view head_chars, cut_to_bytes;
  } cases[] = {
      {"", 3, "", ""},
      {"abc", 5, "abc", "abc"},
      {"a\xC3\xA9" "b", 2, "a\xC3\xA9", "a"},              // a cut inside "é" steps back
      {"a\xC3\xA9" "b", 3, "a\xC3\xA9" "b", "a\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80", ""},    // one four-byte character
      {"\xFF\xFEz", 2, "\xFF\xFE", "\xFF\xFE"},              // each stray byte counts as one
      {"abc", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::head_chars(c.text, c.n), c.head_chars) << c.text << " " << c.n;
    EXPECT_EQ(utf8::cut_to_bytes(c.text, c.n), c.cut_to_bytes) << c.text << " " << c.n;
  }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"", ""},
      {"  a b \t\n", "a b"},
      {"\xC2\xA0 12.5\r\n\xE3\x80\x80", "12.5"},                        // NBSP, ideographic space
      {"\xE2\x80\x83x\xE2\x80\xA8\xE2\x80\xAF", "x"},                     // em space, line sep, NNBSP
      {"\xE3\x80\x80", ""},
      {"\xE6\x80\x9D\xE6\xBA\x90", "\xE6\x80\x9D\xE6\xBA\x90"},         // CJK text stays
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},  // zero-width space is not white space
      {" \xC0\xA0x\xC0\xA0 ", "\xC0\xA0x\xC0\xA0"},                      // overlong blanks are not blanks
      {" \x85x\xA0 ", "\x85x\xA0"},                                       // bare continuation bytes stay
      {" \xE2\x80", "\xE2\x80"},                                          // truncated tail stays
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.text), c.trimmed) << c.text;
}

TEST(Utf8, LowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"My App", "my app"},
      {"ÄÖÜ ΣΑΣ Ж", "äöü σας ж"},  // a sigma that ends a word takes its final form
      {"\xC4\xB0", "i\xCC\x87"},  // İ: i and a combining dot above
      {"ΣΑΣ.ΣΑΣ", "σασ.σας"},        // "." between letters does not end the word
      {"ΟΔΟΣ'", "οδος'"},            // an apostrophe after it does not count
      {"ΑΣ\xFF", "ας\xFF"},          // nor does a byte that is not UTF-8
      {"A\xFF" "B", "a\xFF" "b"},   // a stray byte is kept as it is
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(utf8::to_lower(in), out) << in;
}

}  // namespace
