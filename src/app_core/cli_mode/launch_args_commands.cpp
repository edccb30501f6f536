/*
 * Copies out or resets the launch arguments through the shared state object's own snapshot and
 * write methods.
 */
#include "app_core/cli_mode/launch_args_commands.h"

namespace app_core::cli_mode {

cli::CliArgs get_cli_args(std::shared_ptr<cli::CLIArgsState> state) { return state->snapshot(); }

void clear_cli_args(std::shared_ptr<cli::CLIArgsState> state) {
  state->write([](cli::CliArgs& args) { args = {}; });
}

}  // namespace app_core::cli_mode
