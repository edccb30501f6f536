// Cursor Agent, Grok CLI and Kimi Code: listed for import, not parsed.
//
//   ~/.cursor/projects/<dashed path>/agent-transcripts/<id>.json   JSON array of {role, text}
//   ~/.grok/sessions/<percent-encoded path>/<id>/chat_history.jsonl
//   ~/.kimi-code/sessions/<project>/<id>/state.json
#include "app_core/file_ops/agent_sessions_detail.h"
#include "text/percent.h"
#include "text/utf8.h"

namespace app_core::file_ops {

using namespace agent_detail;

namespace {

// The last non-empty "/"-separated component of a path; `dir_name` when none.
std::string display_name_of(std::string_view path, const std::string& dir_name) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) return std::string(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return dir_name;
}

AgentSessionInfo project_session(std::string_view type, const fs::path& file,
                                 const AgentProjectSessions& project) {
  AgentSessionInfo s = make_session(type, file);
  s.project_path = project.project_path;
  s.project_name = project.display_name;
  s.title = std::string(kUntitled);
  return s;
}

// Splits at "\n", dropping a "\r" that ends a line.
template <class F>
void for_each_line(std::string_view text, F f) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool is_title_line(std::string_view line) {
  const std::string_view t = text::utf8::trim(line);
  return !t.empty() && t.front() != '<';
}

// ---- Cursor --------------------------------------------------------------------

std::string cursor_title(std::string_view text) {
  std::string joined;
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    if (!is_title_line(line)) return;
    if (!first) joined += ' ';
    joined += line;
    first = false;
  });
  return std::string(text::utf8::trim(joined));
}

bool scan_cursor_project(const fs::path& project_dir, AgentProjectSessions& project) {
  project.project_path = "/" + decode_dashed_path(project.dir_name);
  project.display_name = display_name_of(project.project_path, project.dir_name);
  const fs::path transcripts = project_dir / "agent-transcripts";
  if (!path_is_dir(transcripts)) return false;
  return list_dir(transcripts, [&](const fs::path& file) {
    const auto name = utf8_file_name(file);
    if (!name || !ends_with(*name, ".json")) return;
    std::string_view id = *name;
    while (ends_with(id, ".json")) id.remove_suffix(5);
    AgentSessionInfo s = project_session("cursor-cli", file, project);
    s.id = std::string(id);
    const auto text = read_file(file);
    const auto doc = text ? parse_json(*text) : std::nullopt;
    if (doc && doc->is_array()) {
      for (const Json& element : *doc) {
        const auto role = string_member(element, "role");
        if (!role || (*role != "user" && *role != "assistant")) continue;
        ++s.message_count;
        if (*role != "user" || s.title != kUntitled) continue;
        if (const auto t = string_member(element, "text")) {
          std::string title = cursor_title(*t);
          if (!title.empty()) s.title = truncate_title(title);
        }
      }
    }
    project.sessions.push_back(std::move(s));
  });
}

// ---- Grok ----------------------------------------------------------------------


// What follows the first "<user_query>", up to the next one or the end, and
// before the first "</user_query>" in that, trimmed.
std::string user_query(std::string_view text) {
  constexpr std::string_view kOpen = "<user_query>";
  constexpr std::string_view kClose = "</user_query>";
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return {};
  std::string_view rest = text.substr(open + kOpen.size());
  rest = rest.substr(0, rest.find(kOpen));
  rest = rest.substr(0, rest.find(kClose));
  return std::string(text::utf8::trim(rest));
}

bool scan_grok_project(const fs::path& project_dir, AgentProjectSessions& project) {
  // Each invalid sequence of the decoded bytes becomes one U+FFFD.
  project.project_path = text::utf8::lossy(text::percent_decode(project.dir_name, text::PlusIs::Literal));
  project.display_name = display_name_of(project.project_path, project.dir_name);
  return list_dir(project_dir, [&](const fs::path& session_dir) {
    const fs::path file = session_dir / "chat_history.jsonl";
    const auto name = utf8_file_name(session_dir);
    if (!name || !path_is_file(file)) return;
    AgentSessionInfo s = project_session("grok-cli", file, project);
    s.id = *name;
    // The history is read as UTF-8 text: a file that is not (a line of it,
    // since no line end falls inside a character) or that cannot be read to
    // its end gives nothing, not the lines before the fault.
    bool utf8 = true;
    const auto read = visit_lines(file, SIZE_MAX, [&](std::string_view raw) {
      if (!text::utf8::is_valid(raw)) {
        utf8 = false;
        return LineUse::Stop;
      }
      const auto line = parse_json(raw);
      if (!line) return LineUse::Unreadable;
      if (string_member(*line, "type") != std::optional<std::string_view>("user")) return LineUse::Used;
      const Json* content = member(*line, "content");
      std::string text;
      if (content != nullptr && content->is_string())
        text = content->get<std::string>();
      else if (content != nullptr && content->is_array())
        text = join_parts(*content, content_part_text, "\n");
      else
        return LineUse::Used;
      const std::string query = user_query(text);
      if (query.empty()) return LineUse::Used;
      if (s.message_count++ == 0) s.title = truncate_title(query);
      return LineUse::Used;
    });
    if (!utf8 || !read) {
      s.title = std::string(kUntitled);
      s.message_count = 0;
    }
    project.sessions.push_back(std::move(s));
  });
}

// ---- Kimi ----------------------------------------------------------------------

bool scan_kimi_project(const fs::path& project_dir, AgentProjectSessions& project) {
  const bool listed = list_dir(project_dir, [&](const fs::path& session_dir) {
    const fs::path file = session_dir / "state.json";
    const auto name = utf8_file_name(session_dir);
    if (!name || !path_is_file(file)) return;
    const auto text = read_file(file);
    const auto state = text ? parse_json(*text) : std::nullopt;
    if (!state) return;
    AgentSessionInfo s = make_session("kimi-cli", file);
    s.id = *name;
    const std::string work_dir(string_member(*state, "workDir").value_or(""));
    if (project.project_path.empty()) project.project_path = work_dir;
    s.project_path = work_dir;
    s.project_name = display_name_of(work_dir, project.dir_name);
    const auto title = string_member(*state, "title");
    const auto last_prompt = string_member(*state, "lastPrompt");
    if (title && !title->empty())
      s.title = truncate_title(*title);
    else if (last_prompt)
      s.title = truncate_title(*last_prompt);
    else
      s.title = std::string(kUntitled);
    if (const auto created = string_member(*state, "createdAt")) s.created_at = std::string(*created);
    if (const auto updated = string_member(*state, "updatedAt")) s.modified_at = std::string(*updated);
    project.sessions.push_back(std::move(s));
  });
  project.display_name = display_name_of(project.project_path, project.dir_name);
  return listed;
}

}  // namespace

std::vector<AgentProjectSessions> scan_cursor_sessions(const std::filesystem::path& dir) {
  return scan_projects(dir, "cursor-cli", scan_cursor_project);
}

std::vector<AgentProjectSessions> scan_grok_sessions(const std::filesystem::path& dir) {
  return scan_projects(dir, "grok-cli", scan_grok_project);
}

std::vector<AgentProjectSessions> scan_kimi_sessions(const std::filesystem::path& dir) {
  return scan_projects(dir, "kimi-cli", scan_kimi_project);
}

}  // namespace app_core::file_ops
