// Shared shape of the table tests: read a record from JSON text or from a
// parsed value and write it back compact, or return the reader's error.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "records/record.h"

namespace records_a {

// Text-form errors end with " at line L column C": the tables give the
// message before that suffix, and a missing suffix shows as "NO POSITION".
inline std::string strip_position(const std::string& error) {
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos || error.find(" column ", at) == std::string::npos)
    return "NO POSITION: " + error;
  return error.substr(0, at);
}

// Compact output of the record read from JSON text, or "ERR: " + the error.
template <class T>
std::string reread_text(std::string_view text) {
  auto r = records::from_json_text<T>(text);
  return r ? records::to_json(*r) : "ERR: " + strip_position(r.error());
}

// Same, read from an already parsed value (errors carry no position), the
// way command arguments and nested values are read.
template <class T>
std::string reread_value(std::string_view text) {
  auto r = records::from_json<T>(records::Json::parse(text));
  return r ? records::to_json(*r) : "ERR: " + r.error();
}

using Reread = std::string (*)(std::string_view);

struct RecordCase {
  const char* what;
  Reread run;
  const char* input;
  const char* expected;  // compact output, or "ERR: " + message
};

inline void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.what; }

inline void expect_case(const RecordCase& c) {
  SCOPED_TRACE(c.what);
  SCOPED_TRACE(c.input);
  const std::string got = c.run(c.input);
  EXPECT_EQ(got, c.expected);
}

}  // namespace records_a
