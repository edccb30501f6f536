// Codex CLI: rollout files (JSON Lines) anywhere below ~/.codex/sessions,
// usually sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "app_core/file_ops/agent_sessions_detail.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::file_ops {

using namespace agent_detail;

namespace {

constexpr std::string_view kType = "codex-cli";
constexpr std::size_t kSummaryLines = 50;
constexpr std::string_view kUnknownProject = "Unknown Project";

// User messages that begin with these hold context, not typed text.
constexpr std::string_view kIdeContext = "# Context from my IDE";
constexpr std::string_view kEnvironmentContext = "<environment_context>";
constexpr std::string_view kAgentsMd = "# AGENTS.md";
constexpr std::string_view kUserInstructions = "<user_instructions>";

bool is_title_context(std::string_view text) {
  return starts_with(text, kIdeContext) || starts_with(text, kEnvironmentContext) ||
         starts_with(text, kAgentsMd) || starts_with(text, kUserInstructions);
}

bool is_eq(std::optional<std::string_view> value, std::string_view expected) {
  return value && *value == expected;
}

// rollout-2025-05-07T17-24-21-abc gives 2025-05-07T17:24:00.000Z.
std::optional<std::string> created_from_stem(std::string_view stem) {
  constexpr std::string_view kPrefix = "rollout-";
  if (!starts_with(stem, kPrefix) || stem.size() - kPrefix.size() < 19) return std::nullopt;
  const std::string_view stamp = stem.substr(kPrefix.size(), 16);
  // A cut inside a multi-byte character would not be text: use the file time.
  if (!text::utf8::is_valid(stamp) ||
      (static_cast<unsigned char>(stem[kPrefix.size() + 16]) & 0xC0) == 0x80)
    return std::nullopt;
  std::string out(stamp.substr(0, 10));
  std::string time(stamp.substr(10));
  std::replace(time.begin(), time.end(), '-', ':');
  return out + time + ":00.000Z";
}

// Title, project and count from the first lines of a rollout file.
std::optional<AgentSessionInfo> read_codex_rollout_summary(const fs::path& file) {
  const auto stem = utf8_stem(file);
  if (!stem) return std::nullopt;
  AgentSessionInfo s = make_session(kType, file);
  s.id = *stem;
  if (auto created = created_from_stem(*stem)) s.created_at = std::move(*created);

  std::optional<std::string> title, cwd;
  bool project_search = true;
  std::uint64_t count = 0;
  const auto read = visit_json_lines(file, kSummaryLines, [&](const Json& value) {
    const auto type = string_member(value, "type");
    const Json* payload = member(value, "payload");
    const Json empty;
    const Json& p = payload ? *payload : empty;
    const auto payload_type = string_member(p, "type");

    if (!title && is_eq(type, "event_msg") && is_eq(payload_type, "user_message") &&
        is_eq(string_member(p, "kind"), "plain")) {
      const auto message = string_member(p, "message");
      if (message && !is_title_context(*message)) title = truncate_title(text::utf8::trim(*message));
    }
    if (!title && is_eq(type, "response_item") && is_eq(payload_type, "message") &&
        is_eq(string_member(p, "role"), "user")) {
      if (const Json* content = member(p, "content"); content && content->is_array()) {
        for (const Json& part : *content) {
          if (!is_eq(string_member(part, "type"), "input_text")) continue;
          const auto text = string_member(part, "text");
          if (!text || is_title_context(*text) || is_blank(*text)) continue;
          title = truncate_title(text::utf8::trim(*text));
          break;
        }
      }
    }
    if (project_search) {
      if (!type) {
        project_search = false;
      } else if (*type == "session_meta" || *type == "turn_context") {
        if (const auto c = string_member(p, "cwd")) {
          cwd = std::string(*c);
          project_search = false;
        }
      }
    }
    if ((is_eq(type, "event_msg") && is_eq(payload_type, "user_message")) ||
        (is_eq(type, "response_item") && is_eq(payload_type, "message")))
      ++count;
    return true;
  });
  if (!read) return std::nullopt;
  s.title = title.value_or(std::string(kUntitled));
  s.project_path = cwd.value_or(std::string(kUnknownProject));
  s.project_name = project_name_of(s.project_path);
  s.message_count = count;
  return s;
}

// Folders already walked, so that a link back up the tree ends the walk.
using WalkedDirs = std::set<std::pair<dev_t, ino_t>>;

void walk_codex_rollouts(const fs::path& dir, std::vector<AgentSessionInfo>& out,
                         WalkedDirs& walked) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !walked.insert({st.st_dev, st.st_ino}).second) return;
  list_dir(dir, [&](const fs::path& entry) {
    if (path_is_dir(entry)) {
      walk_codex_rollouts(entry, out, walked);
    } else if (has_extension(entry, "jsonl") && path_is_file(entry)) {
      if (auto summary = read_codex_rollout_summary(entry)) out.push_back(std::move(*summary));
    }
  });
}

}  // namespace

std::vector<AgentProjectSessions> collect_codex_sessions(const std::filesystem::path& dir) {
  std::vector<AgentSessionInfo> all;
  WalkedDirs walked;
  walk_codex_rollouts(dir, all, walked);

  // Grouped by exact project path, in the order the projects were first met.
  std::vector<AgentProjectSessions> projects;
  std::unordered_map<std::string, std::size_t> index;
  for (AgentSessionInfo& s : all) {
    auto [it, added] = index.try_emplace(s.project_path, projects.size());
    if (added) {
      AgentProjectSessions p;
      p.dir_name = s.project_name;
      p.project_path = s.project_path;
      p.display_name = s.project_name;
      p.agent_type = std::string(kType);
      projects.push_back(std::move(p));
    }
    projects[it->second].sessions.push_back(std::move(s));
  }
  for (AgentProjectSessions& p : projects) sort_sessions_newest_first(p.sessions);
  sort_projects_newest_first(projects);
  return projects;
}

runtime::Result<std::vector<AgentMessage>> parse_codex_jsonl(const std::string& path) {
  std::optional<std::string> model;
  auto messages = parse_jsonl_session("Codex CLI JSONL", path, [&](const Json& line,
                                                                  MessageList& out) {
    const auto type = string_member(line, "type").value_or("");
    const Json* payload = member(line, "payload");
    if (payload == nullptr) return;
    if (type == "session_meta") {
      if (const auto provider = string_member(*payload, "model_provider"))
        model = std::string(*provider);
    } else if (type == "response_item") {
      if (!is_eq(string_member(*payload, "type"), "message")) return;
      const auto role = string_member(*payload, "role");
      if (!is_eq(role, "user") && !is_eq(role, "assistant")) return;
      std::string text;
      if (const Json* content = member(*payload, "content")) {
        if (content->is_string())
          text = content->get<std::string>();
        else if (content->is_array())
          text = join_parts(*content, codex_part_text, "\n\n");
      }
      if (is_blank(text) || starts_with(text, kIdeContext) ||
          starts_with(text, kEnvironmentContext) || starts_with(text, kAgentsMd))
        return;
      AgentMessage m = make_message(*role == "user" ? "user" : "model", out.size(),
                                    std::move(text), string_or_empty(line, "timestamp"));
      m.model = model;
      out.push_back(std::move(m));
    } else if (type == "event_msg") {
      if (!is_eq(string_member(*payload, "type"), "user_message") ||
          !is_eq(string_member(*payload, "kind"), "plain"))
        return;
      std::string text = string_or_empty(*payload, "message");
      if (is_blank(text) || starts_with(text, kIdeContext) ||
          starts_with(text, kEnvironmentContext))
        return;
      out.push_back(make_message("user", out.size(), std::move(text),
                                 string_or_empty(line, "timestamp")));
    }
  });
  if (messages)
    logging::info(kTarget, "[FileOps] Parsed {} messages from Codex JSONL", messages->size());
  return messages;
}

}  // namespace app_core::file_ops
