#include "app_core/cli_mode/grammar.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app_core/cli_mode/input_words.h"
#include "app_core/deep_links.h"

namespace app_core::cli_mode {

std::optional<CliCommand> parse_cli_command(const std::vector<std::string>& argv) {
  static const char* const kVerbs[] = {"summarize", "auth",   "call",        "commands",
                                       "skill",     "upgrade", "self-update", "check-update"};
  if (argv.size() < 2) return std::nullopt;
  const std::string& verb = argv[1];
  CliCommand command{{argv.begin() + 1, argv.end()}};
  if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs)) return command;
  // The windowed face reads options and a positional input itself, and a
  // link of our schemes is what a browser launches us with: it goes to the
  // running instance, never to a verb.
  if (verb.starts_with("-") || looks_like_input(verb)) return std::nullopt;
  if (auto sep = verb.find("://"); sep != std::string::npos) {
    std::string link = verb;
    for (std::size_t i = 0; i < sep; ++i)
      link[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(link[i])));
    if (is_app_deep_link(link)) return std::nullopt;
  }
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
