// Result type for operations that can fail with the system's own error text.
//
// Functions that can fail return `Result<T>`; the error side carries the text
// that reaches the user or the interface unchanged. Exceptions never cross a
// module border.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace runtime {

template <class T>
using Result = tl::expected<T, std::string>;

// Shorthand for the failing side: `return runtime::Err("Invalid path");`
inline tl::unexpected<std::string> Err(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace runtime
