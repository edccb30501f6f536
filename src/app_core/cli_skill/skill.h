// `velm skill`: print the agent skill (SKILL.md), print an MCP client
// configuration, or install the skill for an agent tool.
//
// Installs write below a base folder (the home folder, or the working folder
// for Cursor), one folder at a time and never through a link: a link, or a
// file where a folder belongs, fails the install. The file is written to a
// temporary name beside it and renamed over the old one, so a reader sees
// the old file or the new one, never half of either.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace app_core::cli_skill {

enum class SkillAction { InstallClaude, InstallCursor, InstallCodex, Print, McpConfig };

// The settings of the texts: the service's web origin (MCP endpoint
// "<origin>/api/mcp", token page "<origin>/user/integration") and the skill
// repository for the "npx skills add" hints.
struct SkillSettings {
  std::string web_origin = "https://velmora.app";
  std::string skill_repository = "velmora-app/velm-skill";
};
SkillSettings skill_settings_from_environment();

// The embedded skill: UTF-8 Markdown, every line ending in CR LF.
const std::string& skill_text();
// The ten-line JSON block (no line end after the last brace).
std::string mcp_config_text(const SkillSettings& s);
// The Cursor rule made from a skill text (front matter rewritten with the
// description and "alwaysApply: false"; the body kept byte for byte).
std::string cursor_rule_from_skill(std::string_view skill);

// The action for the words after "skill"; the error is the three-line
// message of an unsupported target (already ending in a line end).
runtime::Result<SkillAction> parse_skill_action(const std::vector<std::string>& words, const SkillSettings& s);

struct SkillPlaces {
  std::optional<std::filesystem::path> home;  // none: "Cannot find home directory"
  std::optional<std::filesystem::path> cwd;   // none: "Cannot read current directory: ..."
  std::string cwd_error;
};
// $HOME when set and absolute, else the password database's home; the
// process's working folder.
SkillPlaces skill_places_from_environment();

// The installed file's path, or the failure text.
runtime::Result<std::filesystem::path> install_skill(SkillAction target, const SkillPlaces& places);

// Runs the action; gives the exit code.
int run_skill_command(SkillAction action, const SkillSettings& s, const SkillPlaces& places, std::ostream& out,
                      std::ostream& err);

}  // namespace app_core::cli_skill
