#include "app_core/cli_mode/grammar.h"

#include <algorithm>
#include <cstdio>

namespace app_core::cli_mode {

std::optional<CliCommand> parse_cli_command(const std::vector<std::string>& argv) {
  static const char* const kVerbs[] = {"summarize", "auth",   "call",        "commands",
                                       "skill",     "upgrade", "self-update", "check-update"};
  if (argv.size() < 2) return std::nullopt;
  if (std::find(std::begin(kVerbs), std::end(kVerbs), argv[1]) == std::end(kVerbs)) return std::nullopt;
  return CliCommand{{argv.begin() + 1, argv.end()}};
}

int run_cli(const CliCommand& command) {
  std::fprintf(stderr, "velm: `%s` is not available in this build yet\n", command.args.front().c_str());
  return 1;
}

}  // namespace app_core::cli_mode
