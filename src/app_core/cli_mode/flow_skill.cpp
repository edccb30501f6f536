// `velm skill`: print the skill, print the MCP configuration, or install it.
#include "app_core/cli_mode/addresses.h"
#include "app_core/cli_mode/flows.h"
#include "app_core/cli_skill/skill.h"

namespace app_core::cli_mode {

int run_skill_command(SkillAction action, Console& console) {
  cli_skill::SkillSettings settings;
  settings.mcp_endpoint_url = mcp_endpoint_url();
  settings.token_page_url = integration_page_url();
  settings.skill_add_command = skill_add_command();
  switch (action) {
    case SkillAction::Print:
      return cli_skill::print_skill(settings, console.out, console.err);
    case SkillAction::McpConfig:
      return cli_skill::print_mcp_config(settings, console.out);
    case SkillAction::InstallClaude:
      return cli_skill::run_skill_install(cli_skill::SkillTarget::Claude, settings,
                                          cli_skill::skill_places_from_environment(), console.out, console.err);
    case SkillAction::InstallCursor:
      return cli_skill::run_skill_install(cli_skill::SkillTarget::Cursor, settings,
                                          cli_skill::skill_places_from_environment(), console.out, console.err);
    case SkillAction::InstallCodex:
      return cli_skill::run_skill_install(cli_skill::SkillTarget::Codex, settings,
                                          cli_skill::skill_places_from_environment(), console.out, console.err);
  }
  return 1;
}

}  // namespace app_core::cli_mode
