// The `velm` driver: the start of a launch as far as the command line goes
// (help and version, the grammar), and the run of one verb on a runtime of
// its own, ending in the exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/grammar.h"

namespace app_core::cli_mode {

// Where `summarize` sends its (trimmed) input: a web address, or any word
// that names nothing on disk and does not look like a path, is a link; an
// existing file or folder, or a path form, is a local file.
enum class SummarizeRoute { Link, LocalFile };
SummarizeRoute summarize_route(std::string_view trimmed_input);

// Runs one verb with `config` and returns its exit code: builds nothing,
// only dispatches (so tests can hand in their own configuration).
int dispatch_cli(const CliCommand& command, const CliConfig& config, Console& console);

// Builds the run's configuration and dispatches; refuses a service address
// that would send credentials in clear (exit 1) for verbs that use it.
int run_cli(const CliCommand& command, Console& console);

// The command-line face of a launch: answers help and version, parses the
// words and runs the verb on a runtime created for it. Nothing when the
// launch belongs to the windowed face; the exit code otherwise.
std::optional<int> run_command_line(const std::vector<std::string>& argv, Console& console);

}  // namespace app_core::cli_mode
