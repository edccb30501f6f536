// The `velm` verbs. Until the command-line mode is complete every verb answers
// that it is not available in this build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app_core::cli_mode {

struct CliCommand {
  std::vector<std::string> args;  // the words after the program path
};

// Nothing for a windowed launch; a command when the first word is a verb.
std::optional<CliCommand> parse_cli_command(const std::vector<std::string>& argv);

// Runs the command to completion; returns the process exit code (0 or 1).
int run_cli(const CliCommand& command);

}  // namespace app_core::cli_mode
