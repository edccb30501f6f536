// A fast reader for the large JSON Lines session files.
//
// `JsonTape::parse` validates one JSON text as strictly as the DOM reader
// (grammar, string escapes and surrogate pairs, control characters, UTF-8)
// and records every value's place in the text as a node, without copying or
// decoding anything. Readers then walk the nodes and decode only the few
// values they keep; a line's large members (tool output, reasoning) are
// looked at once, by the validation. One tape is reused for every line, so
// memory follows the longest line, not the file.
//
// Strings, most of a session's bytes, are checked 64 bytes at a time with
// AVX2 where the processor has it (decided once, at start), else 16 at a
// time; both accept exactly the same texts. Numbers too large for a double
// ("1e400") are refused, as the DOM reader refuses them.
//
// Nesting deeper than kMaxDepth levels counts as invalid (the line is
// skipped like any other unreadable line), so no input can exhaust the stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_core::file_ops::agent_detail {

class JsonTape {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
  static constexpr std::size_t kMaxDepth = 2048;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  struct Node {
    std::size_t begin = 0;        // first byte of the value in the text
    std::size_t end = 0;          // one past its last byte
    std::uint32_t next = kNone;   // next sibling (in objects: key, value, key, ...)
    Kind kind = Kind::Null;
    bool escaped = false;         // strings: holds a backslash escape
    bool integer = false;         // numbers: no fraction, no exponent
    bool has_children = false;    // arrays and objects
  };

  // Validates `text` (one value, white space around it allowed). The tape
  // refers into `text`, which must outlive every use of the nodes.
  bool parse(std::string_view text);

  // Node 0 is the root after a successful parse.
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  Kind kind(std::uint32_t i) const { return nodes_[i].kind; }
  // First child of an array or object; kNone when empty.
  std::uint32_t first_child(std::uint32_t i) const;
  std::uint32_t next(std::uint32_t i) const { return nodes_[i].next; }

  // The values of several members in one walk over the object's keys: for
  // each of `keys`, its value (the last one when the key repeats) or kNone;
  // all kNone when the node is not an object (or is kNone itself).
  template <std::size_t N>
  std::array<std::uint32_t, N> members(std::uint32_t object,
                                       const std::array<std::string_view, N>& keys) const {
    std::array<std::uint32_t, N> found;
    found.fill(kNone);
    if (!is(object, Kind::Object)) return found;
    for (std::uint32_t k = first_child(object); k != kNone;) {
      const Node& key = nodes_[k];
      const std::uint32_t v = key.next;
      const char* text = text_.data() + key.begin + 1;
      const std::size_t size = key.end - key.begin - 2;
      for (std::size_t n = 0; n < N; ++n) {
        if (key.escaped) {
          if (equals(k, keys[n])) found[n] = v;
        } else if (size == keys[n].size() && (size == 0 || text[0] == keys[n][0]) &&
                   std::char_traits<char>::compare(text, keys[n].data(), size) == 0) {
          found[n] = v;
        }
      }
      k = nodes_[v].next;
    }
    return found;
  }
  // Whether node `i` (kNone allowed) is a string equal to `expected`.
  bool string_is(std::uint32_t i, std::string_view expected) const {
    return i != kNone && nodes_[i].kind == Kind::String && equals(i, expected);
  }
  // The decoded text of node `i` (kNone allowed) when it is a string.
  std::optional<std::string> string_if(std::uint32_t i) const {
    if (i == kNone || nodes_[i].kind != Kind::String) return std::nullopt;
    return string(i);
  }
  // Whether node `i` (kNone allowed) is of kind `k`.
  bool is(std::uint32_t i, Kind k) const { return i != kNone && nodes_[i].kind == k; }
  // The decoded text of a string node.
  std::string string(std::uint32_t i) const;
  // A number node written as a non-negative integer that fits 64 bits.
  std::optional<std::uint64_t> unsigned_value(std::uint32_t i) const;
  // The raw JSON text of a node.
  std::string_view raw(std::uint32_t i) const;

  // Tests only: scan strings with the portable code even where the vector
  // code could run (both must accept the same texts).
  static void use_portable_scan_for_tests(bool portable);

 private:
  bool value(std::size_t& pos, std::size_t depth, std::uint32_t& index);
  // An object's key: a string at `pos`, without the dispatch of value().
  bool key(std::size_t& pos, std::uint32_t& index);
  bool string_at(std::size_t& pos, bool& escaped);
  bool number_at(std::size_t& pos, bool& integer);
  // Whether a string node's decoded text is `expected`; a plain string
  // (the usual key) is compared in place.
  bool equals(std::uint32_t string_node, std::string_view expected) const {
    const Node& n = nodes_[string_node];
    const std::size_t size = n.end - n.begin - 2;
    const char* text = text_.data() + n.begin + 1;
    if (!n.escaped)
      return size == expected.size() &&
             std::char_traits<char>::compare(text, expected.data(), size) == 0;
    return size >= expected.size() && string(string_node) == expected;
  }

  std::string_view text_;
  std::vector<Node> nodes_;
};

}  // namespace app_core::file_ops::agent_detail
