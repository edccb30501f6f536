/*
 * Starts the desktop's opener program as a child process that a caller can either forget or watch
 * until it ends. The checks on the target sit in start_opener, which open_target calls directly
 * and reveal_file reaches through open_target. Dropping a StartedOpener detaches a child whose end
 * was not reported yet.
 */
#include "platform/opener.h"

#include <cstdlib>

#include "runtime/log.h"

namespace platform {

namespace {
constexpr std::string_view kTarget = "platform::opener";
}

std::string opener_program() {
  const char* custom = std::getenv(kOpenerEnv);
  if (custom != nullptr && custom[0] != '\0') return custom;
  return "xdg-open";
}

runtime::Result<void> open_target(std::string_view target) {
  // The StartedOpener dies with this call and its destructor detaches the child, so success means
  // only that the program started.
  auto opener = start_opener(target);  // left to run
  if (!opener) return runtime::Err(opener.error());
  return {};
}

runtime::Result<StartedOpener> start_opener(std::string_view target) {
  if (target.empty()) return runtime::Err("Nothing to open");
  // Passed as one argument, but a leading "-" would still read as an option.
  if (target.front() == '-') return runtime::Err("Refusing to open a target that starts with \"-\"");
  // Program arguments end at their first NUL, so the opener would be handed a shortened target.
  if (target.find('\0') != std::string_view::npos) return runtime::Err("Invalid target to open");

  SpawnOptions options;
  options.capture_limit = 0;  // output to /dev/null: nothing to drain
  options.die_with_parent = false;  // the opened program is the user's
  options.kill_on_exit = false;
  auto child = Process::spawn({opener_program(), std::string(target)}, std::move(options));
  if (!child) {
    logging::warn(kTarget, "[Opener] {}", child.error());
    return runtime::Err(child.error());
  }
  logging::debug(kTarget, "[Opener] opening {}", logging::quoted(target));
  return StartedOpener(std::move(*child));
}

StartedOpener::~StartedOpener() {
  if (child_) child_->detach();
}

// The verdict is given once: child_ is emptied with it, so a later call answers success whatever
// the first one said.
std::optional<runtime::Result<void>> StartedOpener::outcome_within(std::chrono::milliseconds wait) {
  if (!child_) return runtime::Result<void>{};
  auto status = child_->wait_for(wait);
  if (!status) return std::nullopt;
  child_->detach();  // what it started in its group runs on
  child_.reset();
  if (status->success()) return runtime::Result<void>{};
  logging::warn(kTarget, "[Opener] {} ended with {}", opener_program(), status->describe());
  return runtime::Result<void>(runtime::Err(opener_program() + " ended with " + status->describe()));
}

runtime::Result<void> reveal_file(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  // A bare "notes.txt" has no parent part and ends here, while "/tmp/notes.txt" opens "/tmp".
  if (folder.empty()) return runtime::Err("No folder to show for " + logging::quoted(file.string()));
  return open_target(folder.string());
}

}  // namespace platform
