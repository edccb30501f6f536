// Opening URLs and files with the desktop's default program: `xdg-open`.
//
// The opener runs detached: the call returns once the opener program has
// started and never waits for it. The target is passed as one argument and
// is never run by us; a target starting with "-" is refused so it cannot
// become an option of the opener. VELMORA_OPENER names another opener
// program (tests use it).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace platform {

inline constexpr const char* kOpenerEnv = "VELMORA_OPENER";

// The opener program: $VELMORA_OPENER when set and not empty, else "xdg-open".
std::string opener_program();

// Opens a URL or a path.
runtime::Result<void> open_target(std::string_view target);

// As `open_target`, then waits up to `wait` for the opener to end: one that
// exits non-zero or dies by a signal within it failed to open the target
// (`xdg-open` exits 3 when no program can open it, as in an SSH session);
// one still running then is left to run.
runtime::Result<void> open_target_watched(std::string_view target, std::chrono::milliseconds wait);

// Shows a file in the file manager: opens the folder that holds it.
runtime::Result<void> reveal_file(const std::filesystem::path& file);

}  // namespace platform
