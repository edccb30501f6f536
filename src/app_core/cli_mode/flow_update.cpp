#include "app_core/cli_mode/flows.h"

namespace app_core::cli_mode {

int run_check_update(const CliConfig&, Console& console) { return flow_not_built("check-update", console); }

int run_upgrade(const CliConfig&, Console& console) { return flow_not_built("upgrade", console); }

}  // namespace app_core::cli_mode
