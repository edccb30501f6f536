// Shared helpers of the record tests: a table row that reads a record from
// JSON text and writes it back in the compact form.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "records/record.h"

namespace records_test {

using RoundTrip = std::function<runtime::Result<std::string>(std::string_view)>;

// Reads `T` from JSON text and writes it compactly.
template <class T>
RoundTrip round_trip() {
  return [](std::string_view text) -> runtime::Result<std::string> {
    auto value = records::from_json_text<T>(text);
    if (!value) return runtime::Err(value.error());
    return records::to_json(*value);
  };
}

// Reads `T` as a command argument under `key` of the arguments JSON `args`;
// gives the value's compact form or the call's rejection text.
template <class T>
std::string read_arg(std::string_view command, std::string_view key, std::string_view args) {
  const records::Json call = records::Json::parse(args);
  records::Args reader(command, call);
  auto value = reader.get<T>(key);
  if (!value) return "error: " + value.error();
  return records::to_json(*value);
}

// The reader's error for JSON text, or "<read>" when the text reads.
template <class T>
std::string text_error(std::string_view text) {
  auto value = records::from_json_text<T>(text);
  return value ? std::string("<read>") : value.error();
}

struct RoundTripCase {
  const char* name;
  RoundTrip run;
  const char* input;
  const char* expected;  // compact output
};

// Runs every row: the input must read, and write back exactly as expected.
inline void expect_round_trips(std::span<const RoundTripCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.run(c.input);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.expected);
  }
}

}  // namespace records_test
