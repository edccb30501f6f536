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
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "runtime/result.h"

namespace platform {

inline constexpr const char* kOpenerEnv = "VELMORA_OPENER";

// The opener program: $VELMORA_OPENER when set and not empty, else "xdg-open".
std::string opener_program();

// Opens a URL or a path.
runtime::Result<void> open_target(std::string_view target);

// An opener program that was started and may still run, for a caller that
// wants its verdict: one that exits non-zero or dies by a signal failed to
// open the target (`xdg-open` exits 3 when no program can open it, as in an
// SSH session, at times only after a long wait for a session bus). Whatever
// the opener started in its group (the browser) is never ours to end: the
// opener is left to run when the object goes.
class StartedOpener {
 public:
  explicit StartedOpener(Process child) : child_(std::move(child)) {}
  StartedOpener(StartedOpener&& other) noexcept : child_(std::move(other.child_)) { other.child_.reset(); }
  StartedOpener& operator=(StartedOpener&&) = delete;
  ~StartedOpener();

  // Waits up to `wait` for the opener to end: none while it still runs,
  // success once it exited with 0, else "<opener> ended with exit code 3".
  std::optional<runtime::Result<void>> outcome_within(std::chrono::milliseconds wait);

 private:
  std::optional<Process> child_;
};

// Starts the opener on a URL or a path, as `open_target` does, for a caller
// that watches it.
runtime::Result<StartedOpener> start_opener(std::string_view target);

// Shows a file in the file manager: opens the folder that holds it.
runtime::Result<void> reveal_file(const std::filesystem::path& file);

}  // namespace platform
