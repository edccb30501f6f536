#include "app_core/cli_mode/grammar.h"

#include <algorithm>
#include <cstdio>

#include "app_core/cli_mode/input_words.h"

namespace app_core::cli_mode {

std::optional<CliCommand> parse_cli_command(const std::vector<std::string>& argv) {
  static const char* const kVerbs[] = {"summarize", "auth",   "call",        "commands",
                                       "skill",     "upgrade", "self-update", "check-update"};
  if (argv.size() < 2) return std::nullopt;
  const std::string& verb = argv[1];
  CliCommand command{{argv.begin() + 1, argv.end()}};
  if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs)) return command;
  // The windowed face reads options and a positional input itself.
  if (verb.starts_with("-") || looks_like_input(verb)) return std::nullopt;
  // Server-defined commands are matched against the service's command list
  // once the command-line mode talks to the service; every such word is a
  // verb already, so a mistyped one never opens the windowed face.
  command.dynamic = true;
  return command;
}

int run_cli(const CliCommand& command) {
  std::fprintf(stderr, "velm: `%s` is not available in this build yet\n", command.args.front().c_str());
  return 1;
}

}  // namespace app_core::cli_mode
