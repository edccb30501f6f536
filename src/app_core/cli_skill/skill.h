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

enum class SkillTarget { Claude, Cursor, Codex };

// The addresses and names the texts carry (the command line's settings).
struct SkillSettings {
  std::string mcp_endpoint_url;   // "<origin>/api/mcp"
  std::string token_page_url;     // "<origin>/user/integration"
  std::string skill_add_command;  // "npx skills add <owner>/<name>"
};

// The embedded skill: UTF-8 Markdown, every line ending in CR LF.
const std::string& skill_text();
// The ten-line JSON block (no line end after the last brace).
std::string mcp_config_text(const SkillSettings& s);
// The Cursor rule made from a skill text (front matter rewritten with the
// description and "alwaysApply: false"; the body kept byte for byte).
std::string cursor_rule_from_skill(std::string_view skill);

struct SkillPlaces {
  std::optional<std::filesystem::path> home;  // none: "Cannot find home directory"
  std::optional<std::filesystem::path> cwd;   // none: "Cannot read current directory: ..."
  std::string cwd_error;
};
// $HOME when set and absolute, else the password database's home; the
// process's working folder.
SkillPlaces skill_places_from_environment();

// The installed file's path, or the failure text.
runtime::Result<std::filesystem::path> install_skill(SkillTarget target, const SkillPlaces& places);

// `velm skill`: the skill on standard output (nothing else there, so it can
// be redirected to a file) and the hint on standard error; gives 0.
int print_skill(const SkillSettings& s, std::ostream& out, std::ostream& err);
// `velm skill mcp-config`; gives 0.
int print_mcp_config(const SkillSettings& s, std::ostream& out);
// `velm skill --install [--target ...]`: "Installed: <path>" and the note,
// or "Install failed: <reason>"; gives 0 or 1.
int run_skill_install(SkillTarget target, const SkillSettings& s, const SkillPlaces& places, std::ostream& out,
                      std::ostream& err);

}  // namespace app_core::cli_skill
