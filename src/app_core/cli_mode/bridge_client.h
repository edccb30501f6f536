// The command line's end of the loopback bridge to a running window
// instance: the bridge file, one request line out, one reply line back, and
// the printing of the window's result.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app_core/cli_bridge/records.h"
#include "app_core/cli_mode/cli_config.h"

namespace app_core::cli_mode {

struct BridgeClientOptions {
  std::chrono::milliseconds connect_timeout{800};
  // Counted from the end of the request's write; longer than the window's
  // own wait, so its time-out answer arrives first.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(360)};
  // Longest reply line read (a summary with all its subtitles).
  std::size_t max_reply_bytes = 64u << 20;

  // The defaults with VELMORA_CLI_BRIDGE_WAIT_MS applied (a positive integer)
  // and the answer limit of every service answer (`max_answer_bytes`).
  static BridgeClientOptions from_env();
};

// The bridge file at `path`, trusted only when it is a regular file (not a
// link, FIFO or device) owned by this user with mode 0600 and small; nothing
// otherwise, and for a missing or unreadable file or text that is not a
// `CliBridgeFile`.
std::optional<cli_bridge::CliBridgeFile> read_bridge_file(const std::filesystem::path& path);

// The tip shown when a site needs the user's sign-in in the window.
inline constexpr const char* kAuthorizeTip =
    "Tip: Open Velmora Desktop \u2192 Settings and authorize YouTube / Bilibili.\n";

// Hands `request` to the window named by the bridge file at `bridge_file`;
// nothing when no window took it or its reply does not read (past
// `max_reply_bytes`, nested past the records' limit, not a result). Nothing
// is sent unless the socket listening on the file's port is this user's;
// when it is another user's, `passed_over` (if given) hears why. Never
// prints: without an answer the caller goes on by itself.
std::optional<cli_bridge::CliJobResult> submit_gui_job(const std::filesystem::path& bridge_file,
                                                       cli_bridge::CliJobRequest request,
                                                       const BridgeClientOptions& options,
                                                       std::string* passed_over = nullptr);

// The window's result on the console; returns the exit code.
int print_gui_job_result(const cli_bridge::CliJobResult& result, bool subtitle, bool json, Console& console);

}  // namespace app_core::cli_mode
