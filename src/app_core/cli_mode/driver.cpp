#include "app_core/cli_mode/driver.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "app_core/cli_mode/help.h"
#include "app_core/cli_mode/input_words.h"
#include "app_core/cli_mode/link_road.h"
#include "app_core/cli_mode/manifest_cache.h"
#include "app_core/cli_mode/output_watch.h"
#include "app_core/cli_mode/printers.h"
#include "app_core/cli_mode/private_folders.h"
#include "app_core/cli_mode/verb_help.h"
#include "app_core/cli_mode/flows.h"
#include "runtime/runtime.h"
#include "text/utf8.h"

namespace app_core::cli_mode {
namespace {

// Verbs whose flows talk to the service at `base_url`.
bool uses_service(const CliCommand& command) {
  if (std::holds_alternative<SummarizeCommand>(command) || std::holds_alternative<CallCommand>(command) ||
      std::holds_alternative<CommandsCommand>(command) || std::holds_alternative<DynamicCommand>(command))
    return true;
  if (const auto* auth = std::get_if<AuthCommand>(&command)) return auth->action != AuthActionKind::SetToken;
  return false;
}

// Verbs whose flows may send the credentials (`commands` fetches the
// manifest without them; `auth login` makes new ones).
bool sends_credentials(const CliCommand& command) {
  if (std::holds_alternative<CommandsCommand>(command)) return false;
  if (const auto* auth = std::get_if<AuthCommand>(&command)) return auth->action == AuthActionKind::Check;
  return uses_service(command);
}

bool is_help_word(const std::string& w) { return w == "-h" || w == "--help" || w == "help"; }
bool is_version_word(const std::string& w) { return w == "-V" || w == "--version" || w == "version"; }

bool asks_for_help(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), is_help_word);
}

// `velm <words of a server-defined verb> ... --help`: the typed verb words
// (up to the first option or help word), when the first help or version
// word is a help word and the first word could name a server-defined verb.
std::optional<std::vector<std::string>> server_verb_asking_for_help(const std::vector<std::string>& argv) {
  if (argv.size() < 3) return std::nullopt;
  const std::string& first = argv[1];
  if (is_builtin_verb(first) || first.starts_with("-") || is_help_word(first) || is_version_word(first) ||
      looks_like_input(first) || first.find("://") != std::string::npos)
    return std::nullopt;
  auto asked = std::find_if(argv.begin() + 2, argv.end(),
                            [](const std::string& w) { return is_help_word(w) || is_version_word(w); });
  if (asked == argv.end() || !is_help_word(*asked)) return std::nullopt;
  std::vector<std::string> words;
  for (auto it = argv.begin() + 1; it != argv.end() && !it->starts_with("-") && !is_help_word(*it); ++it)
    words.push_back(*it);
  return words;
}

}  // namespace

SummarizeRoute summarize_route(std::string_view text) {
  if (is_http_url(text) || looks_like_bare_web_url(text)) return SummarizeRoute::Link;
  std::error_code ec;
  if (std::filesystem::exists(expand_input_path(text), ec) || looks_like_local_path(text))
    return SummarizeRoute::LocalFile;
  return SummarizeRoute::Link;
}

int dispatch_cli(const CliCommand& command, const CliConfig& config, Console& console) {
  struct Visitor {
    const CliConfig& config;
    Console& console;
    int operator()(const SummarizeCommand& c) const {
      SummarizeCommand trimmed = c;
      trimmed.input = std::string(text::utf8::trim(c.input));
      // A video-site link typed without its scheme takes the local road.
      if (auto link = video_site_link_with_scheme(trimmed.input)) trimmed.input = std::move(*link);
      if (summarize_route(trimmed.input) == SummarizeRoute::LocalFile)
        return summarize_local_file(config, trimmed, console);
      return summarize_url(config, trimmed, console);
    }
    int operator()(const AuthCommand& c) const {
      switch (c.action) {
        case AuthActionKind::Check: return run_auth_check(config, console);
        case AuthActionKind::Login: return run_auth_login(config, console);
        case AuthActionKind::SetToken: return run_auth_set_token(config, c.token, console);
      }
      return 1;
    }
    int operator()(const CheckUpdateCommand&) const { return run_check_update(config, console); }
    int operator()(const UpgradeCommand&) const { return run_upgrade(config, console); }
    int operator()(const CallCommand& c) const { return call_procedure(config, c, console); }
    int operator()(const CommandsCommand&) const { return list_manifest_commands(config, console); }
    int operator()(const SkillCommand& c) const { return run_skill_command(c.action, console); }
    int operator()(const DynamicCommand& c) const { return run_manifest_command(config, c.args, console); }
  };
  return std::visit(Visitor{config, console}, command);
}

int run_cli(const CliCommand& command, Console& console) {
  CliConfig config = build_cli_config();
  if (uses_service(command)) {
    if (auto problem = api_base_problem(config.base_url)) {
      console.err << "Error: " << *problem << "\n";
      return 1;
    }
  }
  // A token that no header can carry is named as the fault before any
  // connection, not left to fail as a network or client error.
  if (sends_credentials(command)) {
    if (auto problem = auth_header_problem(config.auth)) {
      console.err << "Error: " << *problem << "\n";
      return 1;
    }
  }
  return dispatch_cli(command, config, console);
}

int flow_not_built(const std::string& verb, Console& console) {
  console.err << "velm: `" << verb << "` is not available in this build yet\n";
  return 1;
}

namespace {

std::optional<int> run_words(const std::vector<std::string>& argv, Console& console) {
  if (auto words = server_verb_asking_for_help(argv)) {
    console.out << shown(server_command_help(*words, load_cached_manifest()));
    return 0;
  }
  std::optional<std::vector<ListedCommand>> listing;
  if (asks_for_help(argv)) {
    if (auto manifest = load_cached_manifest()) listing = listed_commands(*manifest);
  }
  if (print_top_level_help_or_version(argv, console.out, listing)) {
    console.out.flush();
    return 0;
  }
  std::optional<CliManifestPayload> cached;
  if (argv.size() >= 2 && !is_builtin_verb(argv[1]) && !argv[1].starts_with("-") && !looks_like_input(argv[1]))
    cached = load_cached_manifest();
  GrammarOutcome outcome = parse_cli_command(argv, cached);
  if (std::holds_alternative<WindowedLaunch>(outcome)) return std::nullopt;
  if (const auto* exit = std::get_if<GrammarExit>(&outcome)) {
    // The error first, then the verb's help, as a terminal shows them.
    console.err << exit->err;
    console.err.flush();
    console.out << exit->out;
    console.out.flush();
    return exit->code;
  }
  const CliCommand& command = std::get<CliCommand>(outcome);
  runtime::Runtime cli_runtime;
  const int code = cli_runtime.block_on([&] { return run_cli(command, console); });
  cli_runtime.shutdown();
  return code;
}

}  // namespace

std::optional<int> run_command_line(const std::vector<std::string>& argv, Console& console) {
  // Every write of the run is watched: output that could not be written
  // (a full disk, a closed pipe) fails the run, whatever the verb answered.
  OutputWatch out(console.out);
  OutputWatch err(console.err);
  auto code = run_words(argv, console);
  await_interruption();
  if (!code) return std::nullopt;
  return settle_output(console, out, err, *code);
}

}  // namespace app_core::cli_mode
