// The windowed face's launch arguments, matched against the command-line
// definitions of the configuration: an optional positional input, "-u"/"--url"
// and "-f"/"--file" with a value, and the subcommand "summarize" with its
// required input.
#pragma once

#include <string>
#include <vector>

#include "app_core/managed_states.h"
#include "runtime/result.h"

namespace app_core {

// `argv` with the program path first. Errors name the offending word.
runtime::Result<cli::CliArgs> match_launch_args(const std::vector<std::string>& argv);

}  // namespace app_core
