// How `velm` reads what the service (and a running window) answers: the
// body is read up to a size limit, and JSON is parsed with the records'
// nesting limit, so no answer can stall the tool or exhaust its memory; a
// value is printed as it stands (its depth is bounded by the parse).
//
//   request.max_body_bytes = max_answer_bytes();          // cli_fetch does this
//   auto value = parse_answer_json(response.body);
//   if (!value) { console.err << "\nFailed to parse response: " << value.error() << "\n"; return 1; }
//   write_pretty_json(console.out, *value);
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace app_core::cli_mode {


// The largest answer body read, a setting: VELMORA_CLI_MAX_ANSWER_BYTES (a
// positive whole number of bytes; 64 MiB by default).
inline constexpr std::uint64_t kDefaultMaxAnswerBytes = 64u << 20;
std::uint64_t max_answer_bytes();

// The error of a body past `limit` bytes: "the answer is larger than the
// limit of <limit> bytes", then " (<setting>)" when a setting moves it.
std::string answer_too_large_text(std::uint64_t limit,
                                  std::string_view setting = "VELMORA_CLI_MAX_ANSWER_BYTES");

// One JSON value from an answer's text, nested at most `records::kMaxNesting`
// levels (`records::nesting_fault` looks first). The error is the records
// reader's description with its place; past the nesting limit it names the
// limit.
// `too_deep`, when given, tells whether the nesting limit was what failed.
runtime::Result<nlohmann::ordered_json> parse_answer_json(std::string_view text, bool* too_deep = nullptr);

// Two-space indented JSON and a line end; text that is not UTF-8 is
// replaced, never thrown on.
void write_pretty_json(std::ostream& out, const nlohmann::ordered_json& value);

// A refusal of the service: a JSON object whose "success" is the boolean
// false, whatever the status that carried it. Gives its string "message"
// ("Unknown error" without one); nothing for any other value.
std::optional<std::string> refusal_message(const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace app_core::cli_mode
