// Import of other coding-agent tools' sessions from the user's home folder.
//
// Seven tools are known (agent_types()). For each one whose sessions folder
// exists under the home folder, its scanner lists the sessions grouped by
// project; four of them (Claude Code, Gemini CLI, Codex CLI, OpenCode) also
// have a parser that reads one session file into a list of messages.
//
// The tool table (agent_types), truncate_title and the RFC 3339 time texts
// live beside the records in records.h.
//
// Everything here is synchronous and only reads files: the dispatch runs the
// commands on the blocking pool. Session files are read streaming (JSON Lines
// a line at a time); a line that cannot be read or parsed is skipped and
// counted in a debug log line, never the whole session. Scanners never fail:
// what cannot be read is left out or described with defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/file_ops/records.h"
#include "records/record.h"
#include "runtime/result.h"

namespace app_core::file_ops {

// The user's home folder as the commands use it: a folder, or nothing when it
// cannot be determined.
using HomeFolder = std::optional<std::filesystem::path>;

// $HOME (or the password database's entry); nothing when neither resolves.
HomeFolder default_home_folder();

// home / configDir / sessionsDir of one row.
std::filesystem::path agent_sessions_folder(const std::filesystem::path& home,
                                            const AgentTypeInfo& row);

// The scanner of an agent type; no groups for a type without one.
std::vector<AgentProjectSessions> scan_agent_type(std::string_view agent_type,
                                                  const std::filesystem::path& sessions_dir);

// ---- commands --------------------------------------------------------------

// Command "scan_sessions_for_project" (argument folderPath): the sessions of
// every tool whose project path is the folder or lies below it, greatest
// modifiedAt first. Fails "Could not determine home directory".
runtime::Result<std::vector<AgentSessionInfo>> scan_sessions_for_project(
    const std::string& folder_path);
runtime::Result<std::vector<AgentSessionInfo>> scan_sessions_for_project(
    const std::string& folder_path, const HomeFolder& home);

// Command "scan_agent_sessions_for_import" (no arguments): one result per
// tool in table order; empty when the home folder cannot be determined.
// Never fails.
runtime::Result<std::vector<AgentScanResult>> scan_agent_sessions_for_import();
runtime::Result<std::vector<AgentScanResult>> scan_agent_sessions_for_import(
    const HomeFolder& home);

// Command "parse_agent_session" (arguments path, agentType): the parser of
// the type ("claude-cli", "gemini-cli", "codex-cli", "opencode-cli", exact
// text); any other type fails "Unknown agent type: <type>".
runtime::Result<std::vector<AgentMessage>> parse_agent_session(const std::string& path,
                                                               const std::string& agent_type);

// Command "parse_claude_code_jsonl" (argument path).
runtime::Result<std::vector<AgentMessage>> parse_claude_code_jsonl(const std::string& path);
// Command "parse_codex_jsonl" (argument path).
runtime::Result<std::vector<AgentMessage>> parse_codex_jsonl(const std::string& path);
// Command "parse_gemini_session_json" (argument path).
runtime::Result<std::vector<AgentMessage>> parse_gemini_session_json(const std::string& path);
// Command "parse_opencode_session_json" (argument path).
runtime::Result<std::vector<AgentMessage>> parse_opencode_session_json(const std::string& path);

// ---- scanners (given the tool's sessions folder; never fail) ---------------

std::vector<AgentProjectSessions> scan_claude_sessions(const std::filesystem::path& dir);
std::vector<AgentProjectSessions> scan_gemini_sessions(const std::filesystem::path& dir);
std::vector<AgentProjectSessions> collect_codex_sessions(const std::filesystem::path& dir);
std::vector<AgentProjectSessions> scan_opencode_sessions(const std::filesystem::path& dir);
std::vector<AgentProjectSessions> scan_cursor_sessions(const std::filesystem::path& dir);
std::vector<AgentProjectSessions> scan_grok_sessions(const std::filesystem::path& dir);
std::vector<AgentProjectSessions> scan_kimi_sessions(const std::filesystem::path& dir);

// ---- shared helpers ----------------------------------------------------------

struct FileTimes {
  std::string created;
  std::string modified;
};
// Both texts are the file's last-modification time (links followed); the
// current time when its metadata cannot be read.
FileTimes file_time_strings(const std::filesystem::path& path);

// The text of a message object's `content`: the string itself, or the `text`
// of the array's "text" blocks joined by a blank line; empty otherwise.
std::string message_content_text(const records::Json& message);

// The project-path match of scan_sessions_for_project: both normalised
// (white space trimmed, trailing "/" and "\" removed, "\" turned into "/"),
// both non-empty, and the session's equal to the folder's or below it.
std::string normalize_project_path(std::string_view path);
bool project_path_matches(std::string_view folder_path, std::string_view session_project_path);

// The text after the last "/" (the whole text without one).
std::string project_name_of(std::string_view path);

}  // namespace app_core::file_ops
