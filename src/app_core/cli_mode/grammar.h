// The `velm` grammar: which launches are command-line verbs. Until the verbs
// are built, each one (built-in or server-defined) answers that it is not
// available in this build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app_core::cli_mode {

struct CliCommand {
  std::vector<std::string> args;  // the words after the program path
  // A word that is no built-in verb: a command the service defines.
  bool dynamic = false;
};

// Nothing for a windowed launch (no word after the program path, or a
// second word that begins with "-" or looks like a media input); a command
// otherwise: a built-in verb, or any other word as a server-defined verb.
std::optional<CliCommand> parse_cli_command(const std::vector<std::string>& argv);

// Runs the command to completion; returns the process exit code (0 or 1).
int run_cli(const CliCommand& command);

}  // namespace app_core::cli_mode
