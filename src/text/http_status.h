// The status line's reason phrase of an HTTP status, for messages and logs.
#pragma once

#include <string>

namespace text {

// "206 Partial Content"; "<code> <unknown status code>" for a code without one.
std::string status_with_reason(long status);

}  // namespace text
