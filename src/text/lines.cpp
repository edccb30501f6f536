/*
 * Cuts text into views of the caller's buffer without copying, so that buffer must outlive the
 * result.
 */
#include "text/lines.h"

namespace text {
namespace {

std::vector<std::string_view> split(std::string_view text, bool drop_final_cr) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // For "a\r\nb\r" the first line is "a" either way; the last is "b" with `drop_final_cr` and
    // keeps its "\r" without.
    if ((nl != std::string_view::npos || drop_final_cr) && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) { return split(text, false); }

std::vector<std::string_view> split_lines_dropping_cr(std::string_view text) { return split(text, true); }

std::vector<std::string_view> split_fields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto at = text.find(separator);
    fields.push_back(text.substr(0, at));
    // Tested after the push, so a trailing separator yields a last empty field: "a," gives "a" and
    // "".
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

}  // namespace text
