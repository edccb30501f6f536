// Claude Code: one folder per project under ~/.claude/projects, named after
// the project path ("-home-me-app"), holding one JSON Lines file per session
// and an optional sessions-index.json with titles and counts.
#include <algorithm>
#include <unordered_map>

#include "app_core/file_ops/agent_json_tape.h"
#include "app_core/file_ops/agent_sessions_detail.h"
#include "runtime/log.h"

namespace app_core::file_ops {

using namespace agent_detail;

namespace {

constexpr std::string_view kType = "claude-cli";
constexpr std::size_t kMaxSessionsPerProject = 100;
constexpr std::size_t kHeadLines = 20;

// Title and working folder from the first lines of a session file.
void read_session_head(const fs::path& file, std::optional<std::string>& title,
                       std::optional<std::string>& cwd) {
  (void)visit_json_lines(file, kHeadLines, [&](const Json& line) {
    if (!cwd) {
      const auto c = string_member(line, "cwd");
      if (c && !c->empty()) cwd = std::string(*c);
    }
    if (!title && string_member(line, "type") == std::optional<std::string_view>("user")) {
      if (const Json* message = member(line, "message")) {
        std::string text = message_content_text(*message);
        if (!is_blank(text)) title = truncate_title(text);
      }
    }
    return !(title && cwd);
  });
}

// Applies sessions-index.json of a project folder to its sessions.
void apply_session_index(const fs::path& index_path, std::vector<AgentSessionInfo>& sessions) {
  if (!path_exists(index_path)) return;
  const auto text = read_file(index_path);
  if (!text) {
    logging::warn(kTarget, "[FileOps] Failed to read {}: {}", logging::quoted(path_text(index_path)),
                  text.error());
    return;
  }
  const auto index = parse_json_or_error(*text);
  if (!index) {
    logging::warn(kTarget, "[FileOps] Failed to parse {}: {}",
                  logging::quoted(path_text(index_path)), index.error());
    return;
  }
  const Json* entries = member(*index, "entries");
  if (entries == nullptr || !entries->is_array()) return;
  std::unordered_map<std::string_view, const Json*> by_id;
  for (const Json& entry : *entries) {
    if (const auto id = string_member(entry, "sessionId")) by_id[*id] = &entry;
  }
  for (AgentSessionInfo& s : sessions) {
    const auto it = by_id.find(s.id);
    if (it == by_id.end()) continue;
    const Json& e = *it->second;
    const auto custom = string_member(e, "customTitle");
    if (custom && !custom->empty()) {
      s.title = truncate_title(*custom);
    } else if (const auto first = string_member(e, "firstPrompt")) {
      s.title = truncate_title(*first);
    } else if (const auto summary = string_member(e, "summary")) {
      s.title = truncate_title(*summary);
    }
    if (const auto project = string_member(e, "projectPath")) {
      s.project_path = std::string(*project);
      s.project_name = project_name_of(*project);
    }
    if (const auto created = string_member(e, "created")) s.created_at = std::string(*created);
    if (const auto count = unsigned_member(e, "messageCount")) s.message_count = *count;
  }
}

bool scan_project(const fs::path& project_dir, AgentProjectSessions& project) {
  const std::string decoded = decode_dashed_path(project.dir_name);
  struct Candidate {
    fs::path path;
    FileTimes times;
  };
  std::vector<Candidate> files;
  list_dir(project_dir, [&](const fs::path& file) {
    if (!has_extension(file, "jsonl") || starts_with(file.stem().native(), "agent-")) return;
    if (!path_is_file(file)) return;
    files.push_back({file, file_time_strings(file)});
  });
  std::stable_sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.times.modified > b.times.modified;
  });
  const std::size_t found = files.size();
  files.resize(std::min(found, kMaxSessionsPerProject));
  logging::info(kTarget, "[FileOps] JSONL scan: found {} files, processing {} (limit: {})", found,
                files.size(), kMaxSessionsPerProject);

  std::vector<AgentSessionInfo> sessions;
  sessions.reserve(files.size());
  for (const Candidate& file : files) {
    AgentSessionInfo s;
    s.id = utf8_stem(file.path).value_or("unknown");
    s.path = path_text(file.path);
    s.created_at = file.times.created;
    s.modified_at = file.times.modified;
    s.agent_type = std::string(kType);
    std::optional<std::string> title, cwd;
    read_session_head(file.path, title, cwd);
    s.title = title.value_or(std::string(kUntitled));
    s.project_path = cwd.value_or(decoded);
    s.project_name = project_name_of(s.project_path);
    if (s.project_name.empty()) s.project_name = project_name_of(decoded);
    sessions.push_back(std::move(s));
  }
  apply_session_index(project_dir / "sessions-index.json", sessions);
  if (sessions.empty()) return false;
  project.project_path = sessions.front().project_path;
  project.display_name = sessions.front().project_name;
  project.sessions = std::move(sessions);
  return true;
}

}  // namespace

std::vector<AgentProjectSessions> scan_claude_sessions(const std::filesystem::path& dir) {
  return scan_projects(dir, kType, scan_project);
}

// ---- messages of one session -------------------------------------------------
//
// Session files grow to hundreds of megabytes, mostly tool output and
// reasoning that give no message: lines are read on a JsonTape, which
// validates them without building values, and only kept texts are decoded.

namespace {

using Tape = JsonTape;
using Index = std::uint32_t;

bool is_object(const Tape& t, std::optional<Index> i) {
  return i && t.kind(*i) == Tape::Kind::Object;
}

// The `text` of the "text" blocks of a content array, joined by a blank line.
std::string text_blocks(const Tape& t, Index content) {
  std::string out;
  bool first = true;
  for (Index block = t.first_child(content); block != Tape::kNone; block = t.next(block)) {
    if (t.kind(block) != Tape::Kind::Object || !t.string_member_is(block, "type", "text")) continue;
    const auto text = t.member(block, "text");
    if (!text || t.kind(*text) != Tape::Kind::String) continue;
    if (!first) out += "\n\n";
    out += t.string(*text);
    first = false;
  }
  return out;
}

// The line's `timestamp`, or the empty text.
std::string line_timestamp(const Tape& t) { return t.string_member(0, "timestamp").value_or(""); }

std::optional<AgentMessage> user_message(const Tape& t, Index message, std::size_t number) {
  const auto content = t.member(message, "content");
  std::string text;
  std::vector<AgentImage> images;
  if (content && t.kind(*content) == Tape::Kind::String) {
    text = t.string(*content);
  } else if (content && t.kind(*content) == Tape::Kind::Array) {
    text = text_blocks(t, *content);
    for (Index block = t.first_child(*content); block != Tape::kNone; block = t.next(block)) {
      if (!t.string_member_is(block, "type", "image")) continue;
      const auto source = t.member(block, "source");
      if (!is_object(t, source) || !t.string_member_is(*source, "type", "base64")) continue;
      auto media_type = t.string_member(*source, "media_type");
      auto data = t.string_member(*source, "data");
      if (!media_type || !data) continue;
      images.push_back(AgentImage{std::move(*media_type), std::move(*data)});
    }
  }
  if (is_blank(text) && images.empty()) return std::nullopt;
  AgentMessage m = make_message("user", number, std::move(text), line_timestamp(t));
  if (!images.empty()) m.images = std::move(images);
  return m;
}

std::optional<AgentMessage> assistant_message(const Tape& t, Index message, std::size_t number) {
  const auto content = t.member(message, "content");
  std::string text;
  std::vector<AgentToolCall> calls;
  if (content && t.kind(*content) == Tape::Kind::Array) {
    text = text_blocks(t, *content);
    std::size_t position = 0;
    for (Index block = t.first_child(*content); block != Tape::kNone; block = t.next(block)) {
      const std::size_t index = position++;
      if (!t.string_member_is(block, "type", "tool_use")) continue;
      auto name = t.string_member(block, "name");
      if (!name) continue;
      AgentToolCall call;
      auto id = t.string_member(block, "id");
      call.id = id ? std::move(*id) : fmt::format("tool-{}", index);
      call.name = std::move(*name);
      if (const auto input = t.member(block, "input")) {
        // Already validated; the DOM reader builds the copy the record keeps.
        Json value = Json::parse(t.raw(*input), nullptr, /*allow_exceptions=*/false);
        if (!value.is_discarded()) call.input = records::JsonValue(std::move(value));
      }
      calls.push_back(std::move(call));
    }
  }
  if (is_blank(text) && calls.empty()) return std::nullopt;
  AgentMessage m = make_message("model", number, std::move(text), line_timestamp(t));
  m.model = t.string_member(message, "model");
  m.stop_reason = t.string_member(message, "stop_reason");
  if (const auto usage = t.member(message, "usage"); is_object(t, usage)) {
    const auto in = t.member(*usage, "input_tokens");
    const auto out = t.member(*usage, "output_tokens");
    const auto in_value = in ? t.unsigned_value(*in) : std::nullopt;
    const auto out_value = out ? t.unsigned_value(*out) : std::nullopt;
    if (in_value && out_value) m.usage = AgentTokenUsage{*in_value, *out_value};
  }
  if (!calls.empty()) m.tool_calls = std::move(calls);
  return m;
}

}  // namespace

runtime::Result<std::vector<AgentMessage>> parse_claude_code_jsonl(const std::string& path) {
  Tape tape;
  auto messages = parse_lines_session("Claude Code JSONL", path, [&](std::string_view line,
                                                                    MessageList& out) {
    if (!tape.parse(line)) return LineUse::Unreadable;
    const bool user = tape.string_member_is(0, "type", "user");
    if (!user && !tape.string_member_is(0, "type", "assistant")) return LineUse::Used;
    const auto message = tape.member(0, "message");
    if (!message) return LineUse::Used;
    auto m = user ? user_message(tape, *message, out.size())
                  : assistant_message(tape, *message, out.size());
    if (m) out.push_back(std::move(*m));
    return LineUse::Used;
  });
  if (messages)
    logging::info(kTarget, "[FileOps] Parsed {} messages from JSONL", messages->size());
  return messages;
}

}  // namespace app_core::file_ops
