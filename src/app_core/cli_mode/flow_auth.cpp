#include "app_core/cli_mode/flows.h"

namespace app_core::cli_mode {

int run_auth_check(const CliConfig&, Console& console) { return flow_not_built("auth", console); }

int run_auth_login(const CliConfig&, Console& console) { return flow_not_built("auth", console); }

int run_auth_set_token(const CliConfig&, const std::string& token, Console& console) {
  return print_token_env_help(token, console.out);
}

}  // namespace app_core::cli_mode
