// The `velm` grammar: which launches are command-line verbs, and which verb.
//
// `parse_cli_command` is pure: it reads the words (program path first) and
// the cached command manifest, and answers with the windowed face, one verb
// for the driver, or an ending (a verb's help, exit 0, or a usage error,
// exit 1) whose texts the caller prints. It never touches the network.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_core/cli_mode/records.h"

namespace app_core::cli_mode {

// Ordered key/value pairs of `call` and server-defined verbs; a repeated key
// is appended again; a bare flag has the value "true".
using KeyValueArgs = std::vector<std::pair<std::string, std::string>>;

struct SummarizeCommand {
  std::string input;  // never begins with "-" once trimmed
  bool async_mode = false;
  bool chapter = false;
  bool subtitle = false;
  bool json = false;
  friend bool operator==(const SummarizeCommand&, const SummarizeCommand&) = default;
};

enum class AuthActionKind { Check, Login, SetToken };
struct AuthCommand {
  AuthActionKind action = AuthActionKind::Check;
  std::string token;  // SetToken only; never empty
  friend bool operator==(const AuthCommand&, const AuthCommand&) = default;
};

struct CheckUpdateCommand {
  friend bool operator==(const CheckUpdateCommand&, const CheckUpdateCommand&) = default;
};
struct UpgradeCommand {
  friend bool operator==(const UpgradeCommand&, const UpgradeCommand&) = default;
};

struct CallCommand {
  std::string procedure;  // dotted name, e.g. "library.list"
  KeyValueArgs args;
  bool json = false;
  friend bool operator==(const CallCommand&, const CallCommand&) = default;
};

struct CommandsCommand {
  friend bool operator==(const CommandsCommand&, const CommandsCommand&) = default;
};

enum class SkillAction { InstallClaude, InstallCursor, InstallCodex, Print, McpConfig };
struct SkillCommand {
  SkillAction action = SkillAction::Print;
  friend bool operator==(const SkillCommand&, const SkillCommand&) = default;
};

// A word the built-in verbs do not know and the cached manifest did not
// match: every word after the program path, for the server-defined commands.
struct DynamicCommand {
  std::vector<std::string> args;
  friend bool operator==(const DynamicCommand&, const DynamicCommand&) = default;
};

using CliCommand = std::variant<SummarizeCommand, AuthCommand, CheckUpdateCommand, UpgradeCommand,
                                CallCommand, CommandsCommand, SkillCommand, DynamicCommand>;

// The launch ends before any verb runs: help (code 0) or a usage error
// (code 1). `out` goes to standard output, `err` to standard error.
struct GrammarExit {
  int code = 1;
  std::string out;
  std::string err;
  friend bool operator==(const GrammarExit&, const GrammarExit&) = default;
};

// The windowed face.
struct WindowedLaunch {
  friend bool operator==(const WindowedLaunch&, const WindowedLaunch&) = default;
};

using GrammarOutcome = std::variant<WindowedLaunch, CliCommand, GrammarExit>;

// The first word of a launch that makes it a built-in verb.
bool is_builtin_verb(std::string_view word);

// `argv` is the process's words, program path first. `cached` is the cached
// command manifest (nothing when missing or unusable); it is consulted only
// for a first word that is no built-in verb and no windowed-face input.
GrammarOutcome parse_cli_command(const std::vector<std::string>& argv,
                                 const std::optional<CliManifestPayload>& cached);

// Reads "--key value", "--key=value", bare "--flag" and "--json" from
// `words[from]` on. A word that does not begin with "--" is the positional
// usage error.
struct KeyValueResult {
  KeyValueArgs args;
  bool json = false;
};
std::variant<KeyValueResult, GrammarExit> parse_key_value_args(const std::vector<std::string>& words,
                                                               std::size_t from);

// The verb word of a command as typed ("summarize", "auth", ...; the first
// word for a server-defined verb).
std::string verb_word(const CliCommand& command);

}  // namespace app_core::cli_mode
