// The flows the driver hands each verb to. Each returns the exit code (0 or
// 1) and prints only through `console`.
//
// Adding a verb's flow: replace the answer in that verb's flow_*.cpp file
// (one file per verb family) with the real flow. The declarations here stay
// as they are; the driver (driver.cpp) already calls them. Until its flow is
// built a verb answers `flow_not_built` on standard error with exit code 1.
#pragma once

#include <string>
#include <vector>

#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/grammar.h"

namespace app_core::cli_mode {

// flow_summarize.cpp. `command.input` is already trimmed; the driver chose
// between a link (or any other word) and a local file.
int summarize_url(const CliConfig& config, const SummarizeCommand& command, Console& console);
int summarize_local_file(const CliConfig& config, const SummarizeCommand& command, Console& console);

// flow_auth.cpp
int run_auth_check(const CliConfig& config, Console& console);
int run_auth_login(const CliConfig& config, Console& console);
int run_auth_set_token(const CliConfig& config, const std::string& token, Console& console);

// flow_update.cpp
int run_check_update(const CliConfig& config, Console& console);
int run_upgrade(const CliConfig& config, Console& console);

// flow_procedures.cpp: `call`, `commands` and server-defined verbs.
int call_procedure(const CliConfig& config, const CallCommand& command, Console& console);
int list_manifest_commands(const CliConfig& config, Console& console);
int run_manifest_command(const CliConfig& config, const std::vector<std::string>& words, Console& console);

// flow_skill.cpp
int run_skill_command(SkillAction action, Console& console);

// The answer of a verb whose flow this build lacks: a line on standard
// error naming `verb`; returns 1.
int flow_not_built(const std::string& verb, Console& console);

}  // namespace app_core::cli_mode
