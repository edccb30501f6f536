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
using Kind = Tape::Kind;
constexpr Index kNone = Tape::kNone;

// The members of a content block that any rule below reads.
struct Block {
  Index type, text, id, name, input, source;
};

Block block_members(const Tape& t, Index block) {
  const auto m = t.members<6>(block, {"type", "text", "id", "name", "input", "source"});
  return Block{m[0], m[1], m[2], m[3], m[4], m[5]};
}

// Goes through the blocks of a content array, calling `visit(block members,
// position)`.
template <typename Visit>
void for_each_block(const Tape& t, Index content, Visit visit) {
  std::size_t position = 0;
  for (Index block = t.first_child(content); block != kNone; block = t.next(block))
    visit(block_members(t, block), position++);
}

// The DOM value of a node, built from the already validated tape instead
// of reading its text again. Repeated keys keep their first place and the
// last value, as the DOM reader does; numbers are read by the DOM reader so
// that their kinds (unsigned, signed, float) match exactly.
Json dom_value(const Tape& t, Index i) {
  switch (t.kind(i)) {
    case Kind::Null: return nullptr;
    case Kind::False: return false;
    case Kind::True: return true;
    case Kind::String: return t.string(i);
    case Kind::Number: return Json::parse(t.raw(i), nullptr, /*allow_exceptions=*/false);
    case Kind::Array: {
      Json array = Json::array();
      for (Index e = t.first_child(i); e != kNone; e = t.next(e)) array.push_back(dom_value(t, e));
      return array;
    }
    case Kind::Object: {
      Json object = Json::object();
      for (Index k = t.first_child(i); k != kNone;) {
        const Index v = t.next(k);
        object[t.string(k)] = dom_value(t, v);
        k = t.next(v);
      }
      return object;
    }
  }
  return nullptr;
}

// Adds the `text` of a "text" block to the texts joined by a blank line.
void add_text_block(const Tape& t, const Block& b, std::string& out, bool& first) {
  if (!t.string_is(b.type, "text") || !t.is(b.text, Kind::String)) return;
  if (!first) out += "\n\n";
  out += t.string(b.text);
  first = false;
}

std::optional<AgentMessage> user_message(const Tape& t, Index message, std::string_view timestamp,
                                         std::size_t number) {
  const Index content = t.members<1>(message, {"content"})[0];
  std::string text;
  std::vector<AgentImage> images;
  if (t.is(content, Kind::String)) {
    text = t.string(content);
  } else if (t.is(content, Kind::Array)) {
    bool first = true;
    for_each_block(t, content, [&](const Block& b, std::size_t) {
      add_text_block(t, b, text, first);
      if (!t.string_is(b.type, "image")) return;
      const auto source = t.members<3>(b.source, {"type", "media_type", "data"});
      if (!t.string_is(source[0], "base64")) return;
      auto media_type = t.string_if(source[1]);
      auto data = t.string_if(source[2]);
      if (media_type && data)
        images.push_back(AgentImage{std::move(*media_type), std::move(*data)});
    });
  }
  if (is_blank(text) && images.empty()) return std::nullopt;
  AgentMessage m = make_message("user", number, std::move(text), std::string(timestamp));
  if (!images.empty()) m.images = std::move(images);
  return m;
}

std::optional<AgentMessage> assistant_message(const Tape& t, Index message,
                                              std::string_view timestamp, std::size_t number) {
  const auto [content, model, stop_reason, usage] =
      t.members<4>(message, {"content", "model", "stop_reason", "usage"});
  std::string text;
  std::vector<AgentToolCall> calls;
  if (t.is(content, Kind::Array)) {
    bool first = true;
    for_each_block(t, content, [&](const Block& b, std::size_t position) {
      add_text_block(t, b, text, first);
      if (!t.string_is(b.type, "tool_use") || !t.is(b.name, Kind::String)) return;
      AgentToolCall call;
      auto id = t.string_if(b.id);
      call.id = id ? std::move(*id) : fmt::format("tool-{}", position);
      call.name = t.string(b.name);
      if (b.input != kNone) call.input = records::JsonValue(dom_value(t, b.input));
      calls.push_back(std::move(call));
    });
  }
  if (is_blank(text) && calls.empty()) return std::nullopt;
  AgentMessage m = make_message("model", number, std::move(text), std::string(timestamp));
  m.model = t.string_if(model);
  m.stop_reason = t.string_if(stop_reason);
  const auto tokens = t.members<2>(usage, {"input_tokens", "output_tokens"});
  const auto in = tokens[0] != kNone ? t.unsigned_value(tokens[0]) : std::nullopt;
  const auto out = tokens[1] != kNone ? t.unsigned_value(tokens[1]) : std::nullopt;
  if (in && out) m.usage = AgentTokenUsage{*in, *out};
  if (!calls.empty()) m.tool_calls = std::move(calls);
  return m;
}

}  // namespace

runtime::Result<std::vector<AgentMessage>> parse_claude_code_jsonl(const std::string& path) {
  Tape tape;
  std::string timestamp;
  auto messages = parse_lines_session("Claude Code JSONL", path, [&](std::string_view line,
                                                                    MessageList& out) {
    if (!tape.parse(line)) return LineUse::Unreadable;
    const auto [type, message, time] = tape.members<3>(0, {"type", "message", "timestamp"});
    const bool user = tape.string_is(type, "user");
    if ((!user && !tape.string_is(type, "assistant")) || message == kNone) return LineUse::Used;
    timestamp = tape.string_if(time).value_or("");
    auto m = user ? user_message(tape, message, timestamp, out.size())
                  : assistant_message(tape, message, timestamp, out.size());
    if (m) out.push_back(std::move(*m));
    return LineUse::Used;
  });
  if (messages)
    logging::info(kTarget, "[FileOps] Parsed {} messages from JSONL", messages->size());
  return messages;
}

}  // namespace app_core::file_ops
