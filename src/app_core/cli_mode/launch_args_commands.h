// The interface's access to the windowed face's launch arguments.
#pragma once

#include <memory>

#include "app_core/managed_states.h"

namespace app_core::cli_mode {

// get_cli_args: a copy of the stored launch arguments.
cli::CliArgs get_cli_args(std::shared_ptr<cli::CLIArgsState> state);
// clear_cli_args: forgets them, so a reload does not act on them again.
void clear_cli_args(std::shared_ptr<cli::CLIArgsState> state);

}  // namespace app_core::cli_mode
