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
// Nesting deeper than kMaxDepth levels counts as invalid (the line is
// skipped like any other unreadable line), so no input can exhaust the stack.
#pragma once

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

  // The value of the member `key` of an object node (the last one when the
  // key repeats); nothing for another kind or a missing key.
  std::optional<std::uint32_t> member(std::uint32_t object, std::string_view key) const;
  // The decoded text of a string node.
  std::string string(std::uint32_t i) const;
  // The member as decoded text when it is a string.
  std::optional<std::string> string_member(std::uint32_t object, std::string_view key) const;
  // Whether the member is a string equal to `expected`.
  bool string_member_is(std::uint32_t object, std::string_view key,
                        std::string_view expected) const;
  // A number node written as a non-negative integer that fits 64 bits.
  std::optional<std::uint64_t> unsigned_value(std::uint32_t i) const;
  // The raw JSON text of a node.
  std::string_view raw(std::uint32_t i) const;

 private:
  bool value(std::size_t& pos, std::size_t depth, std::uint32_t& index);
  bool string_at(std::size_t& pos, bool& escaped);
  bool number_at(std::size_t& pos, bool& integer);
  bool equals(std::uint32_t string_node, std::string_view expected) const;

  std::string_view text_;
  std::vector<Node> nodes_;
};

}  // namespace app_core::file_ops::agent_detail
