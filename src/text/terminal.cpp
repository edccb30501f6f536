/*
 * Makes text printable by walking it as UTF-8 and writing escapes for what a terminal could act
 * on, and shortens long text with a note of its size. The two jobs are separate: an excerpt keeps
 * its control characters unless the text also goes through `inert`.
 */
#include "text/terminal.h"

#include "text/utf8.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

}  // namespace

std::string control_escape(unsigned char code) {
  std::string out = "\\u00";
  out.push_back(kHex[code >> 4]);
  out.push_back(kHex[code & 0x0F]);
  return out;
}

std::string inert(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
        out.push_back(static_cast<char>(c));
      } else if (!(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
        out += control_escape(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = utf8::sequence_length(text, i, &cp);
    if (length == 0) {
      append_byte_escape(out, c);
      ++i;
      continue;
    }
    if (cp <= 0x9F) {
      out += control_escape(static_cast<unsigned char>(cp));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string excerpt(std::string_view text, std::size_t limit, std::optional<std::uint64_t> whole, bool at_least) {
  if (text.size() <= limit && !whole) return std::string(text);
  std::string out(utf8::cut_to_bytes(text, limit));
  out += "\n[... cut: ";
  if (at_least) out += "more than ";
  out += std::to_string(whole.value_or(text.size())) + " bytes in all]";
  return out;
}

}  // namespace text
