// OpenCode: ~/.local/share/opencode/storage holds
//   session/<project hash>/<session id>.json    one session (title, directory, times)
//   message/<session id>/msg_<id>.json           its messages (role, time, model, tokens)
//   part/<message id>/prt_<id>.json              the parts of a message (text, tools, ...)
// A session file may also carry its messages inline as a `messages` array.
#include <algorithm>

#include "app_core/file_ops/agent_sessions_detail.h"
#include "runtime/log.h"

namespace app_core::file_ops {

using namespace agent_detail;

namespace {

constexpr std::string_view kType = "opencode-cli";

// storage/message beside storage/session.
fs::path message_root_of(const fs::path& sessions_root) {
  return sessions_root.has_parent_path() && sessions_root.parent_path() != sessions_root
             ? sessions_root.parent_path() / "message"
             : sessions_root / ".." / "message";
}

bool is_message_file_name(std::string_view name) {
  return starts_with(name, "msg_") && ends_with(name, ".json");
}

std::uint64_t count_message_files(const fs::path& folder) {
  std::uint64_t count = 0;
  list_dir(folder, [&](const fs::path& entry) {
    const auto name = utf8_file_name(entry);
    if (name && is_message_file_name(*name)) ++count;
  });
  return count;
}

// `created`/`updated` of `time` (milliseconds) as RFC 3339 text.
std::optional<std::string> millis_text(const Json& doc, std::string_view key) {
  const Json* time = member(doc, "time");
  if (time == nullptr) return std::nullopt;
  const auto millis = integer_member(*time, key);
  return millis ? format_rfc3339_utc_ms(*millis) : std::nullopt;
}

}  // namespace

std::vector<AgentProjectSessions> scan_opencode_sessions(const std::filesystem::path& dir) {
  const fs::path message_root = message_root_of(dir);
  return scan_projects(dir, kType, [&](const fs::path& project_dir, AgentProjectSessions& project) {
    const std::string& name = project.dir_name;
    project.project_path = "~/.local/share/opencode/storage/session/" + name;
    project.display_name = "Project " + std::string(utf8_prefix(name, 8));
    list_dir(project_dir, [&](const fs::path& file) {
      if (!has_extension(file, "json") || !path_is_file(file)) return;
      const auto text = read_file(file);
      if (!text) return;
      const auto doc = parse_json(*text);
      if (!doc) return;
      AgentSessionInfo s = make_session(kType, file);
      s.id = utf8_stem(file).value_or("unknown");
      if (const auto directory = string_member(*doc, "directory")) {
        project.project_path = std::string(*directory);
        project.display_name = project_name_of(*directory);
      }
      s.project_path = project.project_path;
      s.project_name = project.display_name;
      s.title = std::string(string_member(*doc, "title").value_or(kUntitled));
      if (auto created = millis_text(*doc, "created")) s.created_at = std::move(*created);
      if (auto updated = millis_text(*doc, "updated")) s.modified_at = std::move(*updated);
      s.message_count = is_plain_name(s.id) ? count_message_files(message_root / s.id) : 0;
      s.metadata = records::JsonValue(Json{{"projectHash", name}});
      project.sessions.push_back(std::move(s));
    });
    return true;
  });
}

namespace {

// The text of inline content: a string, or the "text" parts of an array.
std::optional<std::string> inline_content_text(const Json& entry) {
  const Json* content = member(entry, "content");
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) return join_parts(*content, text_block_text, "\n\n");
  return std::nullopt;
}

// The JSON documents of the "*.json" files of a folder whose names begin with
// `prefix`, ordered by name (OpenCode's ids grow with time). Files that cannot
// be read or parsed are skipped.
std::vector<Json> read_json_files(const fs::path& folder, std::string_view prefix) {
  std::vector<std::pair<std::string, fs::path>> files;
  list_dir(folder, [&](const fs::path& entry) {
    const auto name = utf8_file_name(entry);
    if (name && starts_with(*name, prefix) && ends_with(*name, ".json") && path_is_file(entry))
      files.emplace_back(*name, entry);
  });
  std::sort(files.begin(), files.end());
  std::vector<Json> docs;
  std::size_t skipped = 0;
  for (const auto& [name, file] : files) {
    auto text = read_file(file);
    auto doc = text ? parse_json(*text) : std::nullopt;
    if (doc)
      docs.push_back(std::move(*doc));
    else
      ++skipped;
  }
  if (skipped > 0)
    logging::debug(kTarget, "[FileOps] Skipped {} unreadable files in {}", skipped,
                   logging::quoted(path_text(folder)));
  return docs;
}

// The text parts of a message stored in storage/part/<message id>/, joined by
// a blank line. Parts the tool added itself ("synthetic") are not the
// conversation and are left out.
std::string stored_part_text(const fs::path& part_root, std::string_view message_id) {
  std::string text;
  if (!is_plain_name(message_id)) return text;
  bool first = true;
  for (const Json& part : read_json_files(part_root / std::string(message_id), "")) {
    const auto t = text_block_text(part);
    const Json* synthetic = member(part, "synthetic");
    if (!t || (synthetic && synthetic->is_boolean() && synthetic->get<bool>())) continue;
    if (!first) text += "\n\n";
    text += *t;
    first = false;
  }
  return text;
}

// Messages of a session kept in the sibling message folder.
std::vector<AgentMessage> stored_messages(const fs::path& session_file,
                                          const std::optional<std::string>& session_model) {
  const fs::path storage = session_file.parent_path().parent_path().parent_path();
  const std::string session_id = session_file.stem().native();
  std::vector<Json> docs;
  if (is_plain_name(session_id)) docs = read_json_files(storage / "message" / session_id, "msg_");
  // Creation time first; files without one keep their name order.
  std::stable_sort(docs.begin(), docs.end(), [](const Json& a, const Json& b) {
    const Json* ta = member(a, "time");
    const Json* tb = member(b, "time");
    return (ta ? integer_member(*ta, "created") : std::nullopt).value_or(INT64_MAX) <
           (tb ? integer_member(*tb, "created") : std::nullopt).value_or(INT64_MAX);
  });
  std::vector<AgentMessage> messages;
  for (const Json& doc : docs) {
    const auto role = string_member(doc, "role");
    if (role != std::optional<std::string_view>("user") &&
        role != std::optional<std::string_view>("assistant"))
      continue;
    auto inline_text = inline_content_text(doc);
    std::string text = inline_text ? std::move(*inline_text)
                                   : stored_part_text(storage / "part",
                                                      string_member(doc, "id").value_or(""));
    if (is_blank(text)) continue;
    AgentMessage m = make_message(*role == "user" ? "user" : "model", messages.size(),
                                  std::move(text), millis_text(doc, "created").value_or(""));
    if (const auto model = string_member(doc, "modelID"))
      m.model = std::string(*model);
    else
      m.model = session_model;
    if (*role == "assistant") {
      if (const Json* tokens = member(doc, "tokens")) {
        const auto in = unsigned_member(*tokens, "input");
        const auto out = unsigned_member(*tokens, "output");
        if (in && out) m.usage = AgentTokenUsage{*in, *out};
      }
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace

runtime::Result<std::vector<AgentMessage>> parse_opencode_session_json(const std::string& path) {
  const auto doc = read_json_session("OpenCode Session JSON", path);
  if (!doc) return runtime::Err(doc.error());
  std::optional<std::string> model;
  if (const auto m = string_member(*doc, "model")) model = std::string(*m);

  std::vector<AgentMessage> messages;
  const Json* entries = member(*doc, "messages");
  if (entries == nullptr) {
    messages = stored_messages(fs::path(path), model);
  } else if (entries->is_array()) {
    for (const Json& entry : *entries) {
      const auto role = string_member(entry, "role");
      if (role != std::optional<std::string_view>("user") &&
          role != std::optional<std::string_view>("assistant"))
        continue;
      auto text = inline_content_text(entry);
      if (!text || is_blank(*text)) continue;
      AgentMessage m = make_message(*role == "user" ? "user" : "model", messages.size(),
                                    std::move(*text), string_or_empty(entry, "timestamp"));
      m.model = model;
      messages.push_back(std::move(m));
    }
  }
  logging::info(kTarget, "[FileOps] Parsed {} messages from OpenCode JSON", messages.size());
  return messages;
}

}  // namespace app_core::file_ops
