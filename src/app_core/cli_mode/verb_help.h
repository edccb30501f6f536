// The help texts of the verbs that have their own (`velm auth --help`, ...),
// each ending with a line end. Addresses come from addresses.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_core/cli_mode/records.h"

namespace app_core::cli_mode {

std::string auth_help_text();
std::string call_help_text();
std::string skill_help_text();
std::string summarize_help_text();

// `velm <server-defined words> --help`, from the cached manifest alone
// (never the network): the entry the words name (the longest match, as the
// grammar matches), else the listed entries that begin with the words, else
// a line saying that `velm commands` fetches the server-defined commands.
// `words` are the typed verb words ("library", "list").
std::string server_command_help(const std::vector<std::string>& words,
                                const std::optional<CliManifestPayload>& cached);

// What every answer to a verb `velm` does not have adds: local work has no
// verb and where it runs instead (lines ending with a line end).
std::string local_work_note();

// The example addresses the help texts show.
inline constexpr const char* kExampleYoutubeUrl = "https://www.youtube.com/watch?v=xxxxx";
inline constexpr const char* kExampleBilibiliUrl = "https://www.bilibili.com/video/BVxxxxx";

}  // namespace app_core::cli_mode
