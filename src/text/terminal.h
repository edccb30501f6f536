// Outside text (a service's answer, an error body, a site's title) as it may
// be written to a terminal: nothing in it can move the cursor, set colours
// or the window title, ring the bell or overwrite what was printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// The visible form of a control character (C0, DEL or C1): "\u001b" for
// ESC. Inside a JSON string it stands for the same character, so JSON
// output stays the same JSON.
std::string control_escape(unsigned char code);
// Whether `code` is a control character that a terminal may act on: C0
// other than tab, line feed and carriage return, and DEL. (C1 characters
// are two bytes in UTF-8, "\xc2\x80" to "\xc2\x9f".)
inline bool is_acting_control(unsigned char code) {
  return (code < 0x20 && code != '\t' && code != '\n' && code != '\r') || code == 0x7F;
}

// Line feeds and tabs stay, and a carriage return right before a line feed
// goes (a CR LF line end becomes LF). Every other C0 control character
// (a lone CR among them), DEL and every C1 control character (U+0080 to
// U+009F) becomes its `control_escape`, and a byte that is not UTF-8
// "\xhh". All else, backslashes included, stays as it is.
std::string inert(std::string_view text);

// A text shown in part: all of it when it holds at most `limit` bytes;
// otherwise its first `limit` bytes (never splitting a character) and a
// note of its whole size on a line of its own: "[... cut: 104857600 bytes
// in all]". `whole` is the size of what `text` was taken from when `text`
// is only its start (a body read up to a cap), and with `at_least` only a
// lower bound of it ("more than N bytes"); the note is then always added.
std::string excerpt(std::string_view text, std::size_t limit, std::optional<std::uint64_t> whole = std::nullopt,
                    bool at_least = false);

}  // namespace text
