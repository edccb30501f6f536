// UTF-8 text helpers for every layer above the runtime: validity, repair
// of invalid bytes, code-point decoding and encoding, Unicode-aware trimming
// and lower-casing.
//
// "Valid" is strict UTF-8: no overlong forms, no surrogates (U+D800..DFFF),
// nothing above U+10FFFF, no truncated sequences.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Byte length of the valid UTF-8 sequence at `i` (its scalar value in `cp`),
// or 0 when the bytes there are not one. `i` must be inside `s`.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* cp = nullptr);

bool is_valid(std::string_view bytes);

// Where text stops being valid: the bytes before `index` are valid, then
// come `length` bytes (at least 1) that can start no valid sequence. A
// `truncated` fault runs to the end of the text: more bytes could have
// completed it.
struct Fault {
  std::size_t index = 0;
  std::size_t length = 1;
  bool truncated = false;
};
// None when all of `bytes` is valid.
std::optional<Fault> first_fault(std::string_view bytes);

// Valid UTF-8 as it is; each maximal invalid subpart (the longest prefix of
// a sequence that could still have become valid, at least one byte) becomes
// one U+FFFD: "\xE2\x82" -> one U+FFFD.
std::string lossy(std::string_view bytes);
// Valid UTF-8 as it is; every byte not part of a valid sequence becomes its
// own U+FFFD: "\xE2\x82" -> two U+FFFD.
std::string lossy_per_byte(std::string_view bytes);

// The code point at `i`, moving `i` past it. A byte that does not start a
// valid sequence reads as U+FFFD and moves `i` by one.
char32_t decode(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
void append(std::string& out, char32_t cp);

// The first `n` characters of `text`: a valid sequence counts as one, and so
// does each byte that starts none.
std::string_view head_chars(std::string_view text, std::size_t n);
// `text` cut to at most `max_bytes` bytes, the cut stepped back over
// continuation bytes so that it never splits a character.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// White space off both ends; invalid bytes are never white space.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing, as the Unicode database of the build's ICU
// gives it: "İ" becomes "i" and a combining dot above, and a capital sigma
// that ends a word becomes "ς" ("ΣΑΣ" gives "σας"); bytes that are not
// UTF-8 are kept as they are.
std::string to_lower(std::string_view text);

}  // namespace text::utf8
