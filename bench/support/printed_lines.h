// How many lines a program printed, for a check of a peer's answer outside
// the timing (a find that lists every entry, a grep that names every file).
// Link `platform` beside `bench_support`.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/process.h"

namespace bench_support {

// The lines `argv` printed on its standard output; 0 when it could not
// start, did not exit 0 or was still running at `limit` (and was ended).
inline std::size_t printed_lines(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit = std::chrono::minutes(5)) {
  const auto run = platform::run_captured(argv, {}, limit);
  if (!run || !run->status.success()) return 0;
  return static_cast<std::size_t>(std::count(run->stdout_text.begin(), run->stdout_text.end(), '\n'));
}

}  // namespace bench_support
