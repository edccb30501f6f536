// The spine of the agent-session import: the tool table, the two scans, the
// hand-over of one session file to the parser of its type, and the helpers
// that the per-tool files share.
#include "app_core/file_ops/agent_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "app_core/file_ops/agent_sessions_detail.h"
#include "platform/folders.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::file_ops {

using namespace agent_detail;

HomeFolder default_home_folder() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home;
}

std::filesystem::path agent_sessions_folder(const std::filesystem::path& home,
                                            const AgentTypeInfo& row) {
  return home / row.config_dir / row.sessions_dir;
}

std::vector<AgentProjectSessions> scan_agent_type(std::string_view agent_type,
                                                  const std::filesystem::path& sessions_dir) {
  if (agent_type == "claude-cli") return scan_claude_sessions(sessions_dir);
  if (agent_type == "gemini-cli") return scan_gemini_sessions(sessions_dir);
  if (agent_type == "codex-cli") return collect_codex_sessions(sessions_dir);
  if (agent_type == "opencode-cli") return scan_opencode_sessions(sessions_dir);
  if (agent_type == "cursor-cli") return scan_cursor_sessions(sessions_dir);
  if (agent_type == "grok-cli") return scan_grok_sessions(sessions_dir);
  if (agent_type == "kimi-cli") return scan_kimi_sessions(sessions_dir);
  return {};
}

// ---- commands --------------------------------------------------------------

runtime::Result<std::vector<AgentSessionInfo>> scan_sessions_for_project(
    const std::string& folder_path) {
  return scan_sessions_for_project(folder_path, default_home_folder());
}

runtime::Result<std::vector<AgentSessionInfo>> scan_sessions_for_project(
    const std::string& folder_path, const HomeFolder& home) {
  logging::info(kTarget, "[FileOps] Scanning sessions for project: {}", folder_path);
  if (!home) {
    logging::error(kTarget, "[FileOps] Could not determine home directory");
    return runtime::Err("Could not determine home directory");
  }
  std::vector<AgentSessionInfo> found;
  // An empty folder path matches nothing: no tool needs to be scanned.
  if (!normalize_project_path(folder_path).empty()) {
    for (const AgentTypeInfo& row : agent_types()) {
      const auto dir = agent_sessions_folder(*home, row);
      if (!path_exists(dir)) continue;
      for (AgentProjectSessions& group : scan_agent_type(row.type, dir)) {
        for (AgentSessionInfo& session : group.sessions) {
          if (project_path_matches(folder_path, session.project_path))
            found.push_back(std::move(session));
        }
      }
    }
  }
  sort_sessions_newest_first(found);
  logging::info(kTarget, "[FileOps] Found {} sessions for project {}", found.size(), folder_path);
  return found;
}

runtime::Result<std::vector<AgentScanResult>> scan_agent_sessions_for_import() {
  return scan_agent_sessions_for_import(default_home_folder());
}

runtime::Result<std::vector<AgentScanResult>> scan_agent_sessions_for_import(
    const HomeFolder& home) {
  logging::info(kTarget, "[FileOps] Scanning all agent sessions for import...");
  std::vector<AgentScanResult> results;
  if (!home) {
    logging::error(kTarget, "[FileOps] Could not determine home directory");
    return results;
  }
  for (AgentTypeInfo& row : agent_types()) {
    const auto dir = agent_sessions_folder(*home, row);
    logging::info(kTarget, "[FileOps] Scanning {} at {}", row.type,
                  logging::quoted(path_text(dir)));
    AgentScanResult result;
    result.agent_type = row.type;
    result.installed = path_exists(dir);
    if (result.installed) result.projects = scan_agent_type(row.type, dir);
    result.meta = std::move(row);
    results.push_back(std::move(result));
  }
  if (logging::enabled(logging::Level::Info, kTarget)) {
    std::string items;
    for (const AgentScanResult& r : results) {
      if (!items.empty()) items += ", ";
      items += fmt::format("\"{}:{}\"", r.agent_type, r.projects.size());
    }
    logging::info(kTarget, "[FileOps] Scan complete. Results: [{}]", items);
  }
  return results;
}

runtime::Result<std::vector<AgentMessage>> parse_agent_session(const std::string& path,
                                                               const std::string& agent_type) {
  logging::info(kTarget, "[FileOps] Parsing agent session: {} (type: {})", logging::quoted(path),
                agent_type);
  if (agent_type == "claude-cli") return parse_claude_code_jsonl(path);
  if (agent_type == "gemini-cli") return parse_gemini_session_json(path);
  if (agent_type == "codex-cli") return parse_codex_jsonl(path);
  if (agent_type == "opencode-cli") return parse_opencode_session_json(path);
  return runtime::Err(fmt::format("Unknown agent type: {}", agent_type));
}

// ---- shared helpers ----------------------------------------------------------

FileTimes file_time_strings(const std::filesystem::path& path) {
  struct stat st{};
  const std::string text =
      ::stat(path.c_str(), &st) == 0
          ? format_rfc3339_utc(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec))
          : format_rfc3339_utc(std::chrono::system_clock::now());
  return FileTimes{text, text};
}

std::string message_content_text(const records::Json& message) {
  const Json* content = member(message, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) return join_parts(*content, text_block_text, "\n\n");
  return {};
}

std::string normalize_project_path(std::string_view path) {
  std::string_view t = text::utf8::trim(path);
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  std::string out(t);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool project_path_matches(std::string_view folder_path, std::string_view session_project_path) {
  const std::string folder = normalize_project_path(folder_path);
  const std::string session = normalize_project_path(session_project_path);
  if (folder.empty() || session.empty()) return false;
  if (session == folder) return true;
  return session.size() > folder.size() && starts_with(session, folder) &&
         session[folder.size()] == '/';
}

std::string project_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace app_core::file_ops
