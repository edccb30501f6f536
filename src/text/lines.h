// Text cut into lines and fields.
#pragma once

#include <string_view>
#include <vector>

namespace text {

// Lines cut at "\n", a "\r" right before the "\n" dropped with it; no line
// for an empty rest ("a\n" is one line, "" none). A "\r" that ends the text
// with no "\n" after it stays.
std::vector<std::string_view> split_lines(std::string_view text);
// As `split_lines`, and every line loses a "\r" at its end, the last line's
// too: a file written with CR LF endings whose last line has no "\n".
std::vector<std::string_view> split_lines_dropping_cr(std::string_view text);
// Fields cut at every `separator`: "a,,b" is "a", "", "b"; "" is one empty
// field.
std::vector<std::string_view> split_fields(std::string_view text, char separator);

}  // namespace text
