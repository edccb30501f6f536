// The records readers' nesting limit, as the rest of the system names it in
// its own messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace records {

// The deepest nesting of arrays and objects the readers accept; deeper text
// fails with "recursion limit exceeded".
inline constexpr int kMaxNesting = 127;

// A reader's error text with the limit named when nesting was what failed:
// "recursion limit exceeded ..." gains " (nesting deeper than 127 levels)";
// any other text is returned unchanged.
std::string name_nesting_limit(std::string error);

// Whether an error text is the nesting limit's.
bool is_nesting_error(std::string_view error);

// A look at JSON text before it is read: "recursion limit exceeded at byte
// N (nesting deeper than 127 levels)" when its arrays and objects nest
// deeper than the limit anywhere, members no record reads included (the
// readers skip those unexamined); nothing otherwise. Linear, allocates
// nothing, and says nothing about the rest of the syntax.
std::optional<std::string> nesting_fault(std::string_view text);

}  // namespace records
