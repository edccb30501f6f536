// The `velm` tool's answers to the help and version words, given before any
// verb is parsed.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace app_core::cli_mode {

// One command of the service's cached command manifest, as the help lists it.
struct ListedCommand {
  std::vector<std::string> command;  // the words that invoke it
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<bool> hidden;
};

// Prints the top-level help or the version when the arguments (program path
// first) ask for it and returns true; returns false otherwise. `manifest` is
// the cached command manifest, or nothing when there is none.
bool print_top_level_help_or_version(const std::vector<std::string>& argv, std::ostream& out,
                                     const std::optional<std::vector<ListedCommand>>& manifest);

// The section of server-defined commands (empty when nothing is listed).
std::string server_commands_section(const std::optional<std::vector<ListedCommand>>& manifest);

}  // namespace app_core::cli_mode
