#include "app_core/cli_mode/grammar.h"

#include <algorithm>
#include <cctype>

#include "app_core/cli_mode/addresses.h"
#include "app_core/cli_mode/input_words.h"
#include "app_core/cli_mode/verb_help.h"
#include "app_core/deep_links.h"
#include "text/utf8.h"
#include "text/ascii.h"

namespace app_core::cli_mode {
namespace {

constexpr std::string_view kVerbs[] = {"summarize", "auth",        "call",         "commands", "skill",
                                       "upgrade",   "self-update", "check-update"};

bool is_help_word(const std::string& word) { return word == "-h" || word == "--help"; }

// "-h" or "--help" anywhere after the verb. Behind `auth` and `skill` it is
// a person asking for help, never an action, a token or a
// word to pass over: help is printed and nothing runs (no sign-in, no
// request, no token shown, no file written). `summarize URL --help` and
// `call x --help` keep their documented meaning: an ignored word and the
// pair (help, true).
bool asks_for_help_after_verb(const std::vector<std::string>& argv) {
  return argv.size() > 2 && std::any_of(argv.begin() + 2, argv.end(), is_help_word);
}

GrammarExit help(std::string text) { return GrammarExit{0, std::move(text), {}}; }
GrammarExit usage_error(std::string err, std::string out = {}) {
  return GrammarExit{1, std::move(out), std::move(err)};
}

GrammarOutcome parse_summarize(const std::vector<std::string>& argv) {
  if (argv.size() > 2 && is_help_word(argv[2])) return help(summarize_help_text());
  // The input is checked as the driver will use it: trimmed. A word that is
  // empty, blank, or an option once trimmed never reaches a flow as a link.
  std::string_view input = argv.size() > 2 ? text::utf8::trim(argv[2]) : std::string_view{};
  if (input.empty() || input.starts_with("-")) {
    return usage_error("Error: missing <INPUT> (URL or file path)\n\n", summarize_help_text());
  }
  SummarizeCommand s;
  s.input = argv[2];
  for (std::size_t i = 3; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--async") s.async_mode = true;
    if (w == "--chapter") s.chapter = true;
    if (w == "--subtitle") s.subtitle = true;
    if (w == "--json") s.json = true;
  }
  return CliCommand{s};
}

GrammarOutcome parse_auth(const std::vector<std::string>& argv) {
  if (asks_for_help_after_verb(argv)) return help(auth_help_text());
  const std::string action = argv.size() > 2 ? argv[2] : "check";
  if (action == "check") return CliCommand{AuthCommand{AuthActionKind::Check, {}}};
  if (action == "login") return CliCommand{AuthCommand{AuthActionKind::Login, {}}};
  if (action == "set-token") {
    if (argv.size() < 4 || argv[3].empty()) {
      return usage_error("Error: set-token requires a token argument\n\n", auth_help_text());
    }
    return CliCommand{AuthCommand{AuthActionKind::SetToken, argv[3]}};
  }
  return usage_error("Unknown auth action: " + action + "\n\n", auth_help_text());
}

GrammarOutcome parse_call(const std::vector<std::string>& argv) {
  if (argv.size() > 2 && is_help_word(argv[2])) return help(call_help_text());
  if (argv.size() < 3 || argv[2].starts_with("-")) {
    return usage_error("Error: missing <PROCEDURE> name (e.g. `velm call library.list`)\n\n", call_help_text());
  }
  auto kv = parse_key_value_args(argv, 3);
  if (auto* exit = std::get_if<GrammarExit>(&kv)) return *exit;
  auto& read = std::get<KeyValueResult>(kv);
  return CliCommand{CallCommand{argv[2], std::move(read.args), read.json}};
}

GrammarOutcome parse_skill(const std::vector<std::string>& argv) {
  if (asks_for_help_after_verb(argv)) return help(skill_help_text());
  if (argv.size() > 2 && argv[2] == "mcp-config") return CliCommand{SkillCommand{SkillAction::McpConfig}};
  if (!has_install_flag(argv)) return CliCommand{SkillCommand{SkillAction::Print}};
  std::string target = "claude";
  if (auto at = find_target_flag(argv); at && *at + 1 < argv.size()) target = argv[*at + 1];
  if (target == "claude") return CliCommand{SkillCommand{SkillAction::InstallClaude}};
  if (target == "cursor") return CliCommand{SkillCommand{SkillAction::InstallCursor}};
  if (target == "codex") return CliCommand{SkillCommand{SkillAction::InstallCodex}};
  return usage_error("Unsupported skill target: " + target + ". Supported targets: claude, cursor, codex.\n" +
                     "For other clients, copy the SKILL.md output of `velm skill` manually,\n" +
                     "or use `" + skill_add_command() + "` for the full skill.\n");
}

}  // namespace

bool is_builtin_verb(std::string_view word) {
  return std::find(std::begin(kVerbs), std::end(kVerbs), word) != std::end(kVerbs);
}

std::variant<KeyValueResult, GrammarExit> parse_key_value_args(const std::vector<std::string>& words,
                                                               std::size_t from) {
  KeyValueResult out;
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      out.json = true;
      continue;
    }
    if (!w.starts_with("--")) {
      return usage_error("Unexpected positional arg: " + w + "\nHint: use --key value or --key=value form.\n");
    }
    const std::string rest = w.substr(2);
    if (auto eq = rest.find('='); eq != std::string::npos) {
      out.args.emplace_back(rest.substr(0, eq), rest.substr(eq + 1));
      continue;
    }
    if (i + 1 < words.size() && !words[i + 1].empty() && !words[i + 1].starts_with("-")) {
      out.args.emplace_back(rest, words[i + 1]);
      ++i;
    } else {
      out.args.emplace_back(rest, "true");
    }
  }
  return out;
}

GrammarOutcome parse_cli_command(const std::vector<std::string>& argv,
                                 const std::optional<CliManifestPayload>& cached) {
  if (argv.size() < 2) return WindowedLaunch{};
  const std::string& verb = argv[1];
  if (verb == "summarize") return parse_summarize(argv);
  if (verb == "auth") return parse_auth(argv);
  if (verb == "call") return parse_call(argv);
  if (verb == "skill") return parse_skill(argv);
  // `commands` ignores every further word, "--help" included: it lists.
  if (verb == "commands") return CliCommand{CommandsCommand{}};
  if (verb == "upgrade" || verb == "self-update") return CliCommand{UpgradeCommand{}};
  if (verb == "check-update") return CliCommand{CheckUpdateCommand{}};
  // The windowed face reads its options and a positional input itself, and a
  // link of our schemes is what a browser launches us with: it goes to the
  // running instance, never to a verb.
  if (verb.starts_with("-") || looks_like_input(verb)) return WindowedLaunch{};
  if (auto sep = verb.find("://"); sep != std::string::npos) {
    // The scheme in lower case, the rest as given.
    if (is_app_deep_link(text::ascii_lower(verb.substr(0, sep)) + verb.substr(sep))) return WindowedLaunch{};
  }

  std::vector<std::string> words(argv.begin() + 1, argv.end());
  if (cached) {
    if (auto match = match_manifest_command(cached->commands, words)) {
      auto kv = parse_key_value_args(argv, match->words_matched + 1);
      if (auto* exit = std::get_if<GrammarExit>(&kv)) return *exit;
      auto& read = std::get<KeyValueResult>(kv);
      return CliCommand{CallCommand{match->command->procedure, std::move(read.args), read.json}};
    }
  }
  return CliCommand{DynamicCommand{std::move(words)}};
}

std::string verb_word(const CliCommand& command) {
  struct Visitor {
    std::string operator()(const SummarizeCommand&) const { return "summarize"; }
    std::string operator()(const AuthCommand&) const { return "auth"; }
    std::string operator()(const CheckUpdateCommand&) const { return "check-update"; }
    std::string operator()(const UpgradeCommand&) const { return "upgrade"; }
    std::string operator()(const CallCommand&) const { return "call"; }
    std::string operator()(const CommandsCommand&) const { return "commands"; }
    std::string operator()(const SkillCommand&) const { return "skill"; }
    std::string operator()(const DynamicCommand& d) const { return d.args.front(); }
  };
  return std::visit(Visitor{}, command);
}

}  // namespace app_core::cli_mode
