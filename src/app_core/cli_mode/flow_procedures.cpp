#include "app_core/cli_mode/flows.h"

namespace app_core::cli_mode {

int call_procedure(const CliConfig&, const CallCommand&, Console& console) { return flow_not_built("call", console); }

int list_manifest_commands(const CliConfig&, Console& console) { return flow_not_built("commands", console); }

int run_manifest_command(const CliConfig&, const std::vector<std::string>& words, Console& console) {
  return flow_not_built(words.front(), console);
}

}  // namespace app_core::cli_mode
