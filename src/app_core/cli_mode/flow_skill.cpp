#include "app_core/cli_mode/flows.h"

namespace app_core::cli_mode {

int run_skill_command(SkillAction, Console& console) { return flow_not_built("skill", console); }

}  // namespace app_core::cli_mode
