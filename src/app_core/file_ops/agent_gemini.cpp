// Gemini CLI: one folder per project under ~/.gemini/tmp (named by a hash),
// with an optional state.json holding the working folder and a chats folder
// of session files, each one JSON document.
//
// Session files come in two shapes, and the scanner and the parser read both:
// the recorded chat ({"messages": [{"type": "user"|"gemini", "content": ...}]})
// and the older checkpoint history ({"history": [{"role": "user"|"model",
// "parts": [{"text": ...}]}]}).
#include "app_core/file_ops/agent_sessions_detail.h"
#include "runtime/log.h"

namespace app_core::file_ops {

using namespace agent_detail;

namespace {

constexpr std::string_view kType = "gemini-cli";
constexpr std::size_t kToolResultBytes = 500;

// The message array of a session: `messages`, or `history` when there is no
// `messages` member at all.
const Json* session_entries(const Json& doc) {
  const Json* entries = member(doc, "messages");
  if (entries == nullptr) entries = member(doc, "history");
  return entries != nullptr && entries->is_array() ? entries : nullptr;
}

enum class Speaker { User, Model, Other };

Speaker speaker_of(const Json& entry) {
  // An entry with a `type` is of the recorded shape, whatever its `role`.
  if (member(entry, "type") != nullptr) {
    const auto type = string_member(entry, "type");
    return type == std::optional<std::string_view>("user")     ? Speaker::User
           : type == std::optional<std::string_view>("gemini") ? Speaker::Model
                                                               : Speaker::Other;
  }
  const auto role = string_member(entry, "role");
  if (role) return *role == "user" ? Speaker::User : *role == "model" ? Speaker::Model
                                                                      : Speaker::Other;
  return Speaker::Other;
}

// The text of an entry: `content` as a string, or the `text` of the parts of
// a `content` or `parts` array joined by a blank line; nothing when the entry
// holds no text at all.
std::optional<std::string> entry_text(const Json& entry) {
  const Json* content = member(entry, "content");
  if (content != nullptr && content->is_string()) return content->get<std::string>();
  const Json* parts = content != nullptr && content->is_array() ? content : member(entry, "parts");
  if (parts == nullptr || !parts->is_array()) return std::nullopt;
  bool any = false;
  for (const Json& part : *parts) any = any || content_part_text(part).has_value();
  if (!any) return std::nullopt;
  return join_parts(*parts, content_part_text, "\n\n");
}

// The title text of a user entry: `content` as a string, else the first
// part of a `content` or `parts` array whose `text` is a string, even an
// empty one; the other parts are not joined in.
std::optional<std::string> title_text(const Json& entry) {
  const Json* content = member(entry, "content");
  if (content != nullptr && content->is_string()) return content->get<std::string>();
  const Json* parts = content != nullptr && content->is_array() ? content : member(entry, "parts");
  if (parts == nullptr || !parts->is_array()) return std::nullopt;
  for (const Json& part : *parts)
    if (const auto text = content_part_text(part)) return std::string(*text);
  return std::nullopt;
}

std::string session_title(const Json& entries) {
  for (const Json& entry : entries) {
    if (speaker_of(entry) != Speaker::User) continue;
    if (auto text = title_text(entry)) return truncate_title(*text);
  }
  return std::string(kUntitled);
}

}  // namespace

std::vector<AgentProjectSessions> scan_gemini_sessions(const std::filesystem::path& dir) {
  return scan_projects(dir, kType, [](const fs::path& project_dir, AgentProjectSessions& project) {
    const fs::path chats = project_dir / "chats";
    if (!path_exists(chats)) return false;
    const std::string& name = project.dir_name;
    project.project_path = "~/.gemini/tmp/" + name;
    project.display_name = "Session " + std::string(utf8_prefix(name, 8));
    if (path_exists(project_dir / "state.json")) {
      const auto text = read_file(project_dir / "state.json");
      const auto state = text ? parse_json(*text) : std::nullopt;
      if (const auto cwd = state ? string_member(*state, "cwd") : std::nullopt) {
        project.project_path = std::string(*cwd);
        project.display_name = project_name_of(*cwd);
      }
    }
    list_dir(chats, [&](const fs::path& file) {
      if (!has_extension(file, "json") || !path_is_file(file)) return;
      AgentSessionInfo s = make_session(kType, file);
      s.id = utf8_stem(file).value_or("unknown");
      s.project_path = project.project_path;
      s.project_name = project.display_name;
      s.title = std::string(kUntitled);
      const auto text = read_file(file);
      const auto doc = text ? parse_json(*text) : std::nullopt;
      if (const Json* entries = doc ? session_entries(*doc) : nullptr) {
        s.message_count = entries->size();
        s.title = session_title(*entries);
      }
      project.sessions.push_back(std::move(s));
    });
    return true;
  });
}

namespace {

std::vector<AgentToolCall> gemini_tool_calls(const Json& entry) {
  std::vector<AgentToolCall> calls;
  const Json* list = member(entry, "toolCalls");
  if (list == nullptr || !list->is_array()) return calls;
  std::size_t position = 0;
  for (const Json& element : *list) {
    const std::size_t index = position++;
    AgentToolCall call;
    const auto id = string_member(element, "id");
    call.id = id ? std::string(*id) : fmt::format("tool-{}", index);
    call.name = std::string(string_member(element, "name").value_or("unknown"));
    if (const Json* args = member(element, "args")) call.input = records::JsonValue(*args);
    const Json* result = member(element, "result");
    if (result != nullptr && result->is_array() && !result->empty()) {
      const Json* fr = member(result->front(), "functionResponse");
      const Json* response = fr ? member(*fr, "response") : nullptr;
      const auto output = response ? string_member(*response, "output") : std::nullopt;
      if (output) {
        const std::string_view cut = utf8_prefix(*output, kToolResultBytes);
        call.result = cut.size() < output->size() ? fmt::format("{}...", cut) : std::string(*output);
      }
    }
    call.is_error = string_member(element, "status") == std::optional<std::string_view>("error");
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

runtime::Result<std::vector<AgentMessage>> parse_gemini_session_json(const std::string& path) {
  const auto doc = read_json_session("Gemini CLI Session JSON", path);
  if (!doc) return runtime::Err(doc.error());
  std::vector<AgentMessage> messages;
  if (const Json* entries = session_entries(*doc)) {
    for (const Json& entry : *entries) {
      const Speaker speaker = speaker_of(entry);
      if (speaker == Speaker::Other) continue;
      std::string text = entry_text(entry).value_or("");
      if (is_blank(text)) continue;
      AgentMessage m = make_message(speaker == Speaker::User ? "user" : "model", messages.size(),
                                    std::move(text), string_or_empty(entry, "timestamp"));
      if (speaker == Speaker::Model) {
        if (const auto model = string_member(entry, "model")) m.model = std::string(*model);
        if (const Json* tokens = member(entry, "tokens")) {
          const auto in = unsigned_member(*tokens, "input");
          const auto out = unsigned_member(*tokens, "output");
          if (in && out) m.usage = AgentTokenUsage{*in, *out};
        }
        auto calls = gemini_tool_calls(entry);
        if (!calls.empty()) m.tool_calls = std::move(calls);
      }
      messages.push_back(std::move(m));
    }
  }
  logging::info(kTarget, "[FileOps] Parsed {} messages from Gemini JSON", messages.size());
  return messages;
}

}  // namespace app_core::file_ops
