// Private helpers shared by the agent-session scanners and parsers. Included
// only by the agent_*.cpp files of this folder (it pulls in nlohmann/json).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/file_ops/agent_sessions.h"
#include "app_core/file_ops/local_fs.h"
#include "text/utf8.h"
#include "runtime/result.h"

namespace app_core::file_ops::agent_detail {

using Json = records::Json;

inline constexpr std::string_view kTarget = "app_core::file_ops";
inline constexpr std::string_view kUntitled = "Untitled Session";

// ---- text --------------------------------------------------------------------

// path_text and path_exists come from local_fs.h.

// Nothing but Unicode white space (the White_Space property).
inline bool is_blank(std::string_view text) { return text::utf8::trim(text).empty(); }
// The first `max_bytes` bytes, cut back to the last character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Claude Code and Cursor name a project folder after its path: "--" stands
// for "/." and "-" for "/" ("-home-me--config" is "/home/me/.config").
std::string decode_dashed_path(std::string_view dir_name);

// ---- paths and folders ---------------------------------------------------------

// The file name when it is valid UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& path);
// The name without its last extension when the name is valid UTF-8.
std::optional<std::string> utf8_stem(const fs::path& path);
// Links followed; false on any error.
// An id read from another tool's files may name a file or folder only when
// it is one plain name: not empty, not "." or "..", no "/" and no NUL. Any
// other id ("/x/y", "../x") would lead out of the tool's own folder.
bool is_plain_name(std::string_view id);

bool path_is_dir(const fs::path& path);
bool path_is_file(const fs::path& path);
// The name's extension (after the last "."), byte for byte.
bool has_extension(const fs::path& path, std::string_view ext);

// Calls `visit` for each readable entry of the folder in listing order.
// False when the folder cannot be listed.
bool list_dir(const fs::path& dir, const std::function<void(const fs::path&)>& visit);

// The whole file (a session document), at most kMaxDocumentBytes; the error
// text is the system's ("No such file or directory (os error 2)"). Pipes and
// devices never block the read.
inline constexpr std::uint64_t kMaxDocumentBytes = 1ull << 30;
inline runtime::Result<std::string> read_file(const fs::path& path) {
  return read_whole_file(path, kMaxDocumentBytes);
}

// Reads a file a line at a time with a fixed buffer that grows only for a
// line longer than itself. Lines end at "\n"; a "\r" before it is dropped.
// Only regular files are read: a pipe or device fails "Not a regular file"
// instead of blocking or never ending.
//
// With `read_ahead`, a file of kReadAheadFrom bytes or more is read by a
// helper thread one block ahead of the lines handed out (two blocks in all),
// so that copying the file in and reading its lines overlap.
class LineReader {
 public:
  static constexpr std::uint64_t kReadAheadFrom = 4u << 20;
  explicit LineReader(const fs::path& path, bool read_ahead = false);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Empty when the file opened; else the system's error text.
  const std::string& open_error() const { return error_; }
  // The next line, valid until the next call; false at the end (or on a read
  // error, then read_error() is set).
  bool next(std::string_view& line);
  const std::string& read_error() const { return error_; }

 private:
  bool fill();
  bool fill_from_read_ahead();
  struct ReadAhead;
  std::unique_ptr<ReadAhead> ahead_;
  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::string error_;
};

// ---- JSON --------------------------------------------------------------------

// One JSON text, or nothing when it is not valid JSON (invalid UTF-8 included).
std::optional<Json> parse_json(std::string_view text);
// The same with the parser's error text.
runtime::Result<Json> parse_json_or_error(std::string_view text);

// Member lookups: nothing when `value` is not an object or the member is
// missing (or of another type).
const Json* member(const Json& value, std::string_view key);
std::optional<std::string_view> string_member(const Json& value, std::string_view key);
// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> unsigned_member(const Json& value, std::string_view key);
// A signed 64-bit integer written without fraction or exponent.
std::optional<std::int64_t> integer_member(const Json& value, std::string_view key);
// The member as text, or the empty text.
std::string string_or_empty(const Json& value, std::string_view key);

// Content-part rules: the `text` of a part whose `type` is "text"
// (text_block_text); also "input_text"/"output_text" (codex_part_text); any
// part with a string `text` (content_part_text).
std::optional<std::string_view> text_block_text(const Json& part);
std::optional<std::string_view> codex_part_text(const Json& part);
std::optional<std::string_view> content_part_text(const Json& part);
// The texts a rule gives for the elements of an array, joined by `sep`.
std::string join_parts(const Json& array,
                       std::optional<std::string_view> (*rule)(const Json&),
                       std::string_view sep);

// ---- records -----------------------------------------------------------------

AgentSessionInfo make_session(std::string_view agent_type, const fs::path& file);
AgentMessage make_message(std::string_view role, std::size_t number, std::string content,
                          std::string timestamp);
// The frame of the scanners whose sessions folder holds one folder per
// project: each folder (links followed, name valid UTF-8, in listing order)
// gets a record with `dir_name` and `agent_type` set and is handed to
// `scan_project`, which fills the rest; a folder it refuses (false) or that
// ends without sessions is left out. Sessions and then projects are sorted
// newest first.
std::vector<AgentProjectSessions> scan_projects(
    const fs::path& sessions_dir, std::string_view agent_type,
    const std::function<bool(const fs::path& project_dir, AgentProjectSessions& project)>&
        scan_project);

// Newest first, byte-wise, stable.
void sort_sessions_newest_first(std::vector<AgentSessionInfo>& sessions);
void sort_projects_newest_first(std::vector<AgentProjectSessions>& projects);

// What a reader made of one line.
enum class LineUse { Used, Unreadable, Stop };

// Calls `visit` for each non-blank line of a file, in order, over at most
// `max_lines` lines (blank ones included). Lines that `visit` finds
// unreadable are counted in one debug log line. Fails with the system's
// text when the file cannot be opened or read.
runtime::Result<void> visit_lines(const fs::path& path, std::size_t max_lines,
                                  const std::function<LineUse(std::string_view)>& visit);

// Calls `visit` for each line of a JSON Lines file that holds valid JSON, in
// order, over at most `max_lines` lines (blank ones included); stops early
// when `visit` returns false. Blank lines are passed over; other lines that
// are not JSON are skipped and counted in one debug log line. Fails with the
// system's text when the file cannot be opened or read.
runtime::Result<void> visit_json_lines(const fs::path& path, std::size_t max_lines,
                                       const std::function<bool(const Json&)>& visit);

using MessageList = std::vector<AgentMessage>;

// The frame of a JSON Lines parser: the info line "[FileOps] Parsing <what>:
// <path>", "File not found: {}" when nothing is there, then `visit` for each
// JSON line. A file that cannot be opened or read is logged at error level
// and fails "Failed to read file: {}".
runtime::Result<MessageList> parse_lines_session(
    std::string_view what, const std::string& path,
    const std::function<LineUse(std::string_view line, MessageList& out)>& visit);
// The same with each line parsed to JSON first.
runtime::Result<MessageList> parse_jsonl_session(
    std::string_view what, const std::string& path,
    const std::function<void(const Json& line, MessageList& out)>& visit);

// The same frame for a session that is one JSON document: the document, or
// "File not found: {}", "Failed to read file: {}" (unreadable or not UTF-8)
// or "Failed to parse JSON: {}" (the last two logged at error level).
runtime::Result<Json> read_json_session(std::string_view what, const std::string& path);

}  // namespace app_core::file_ops::agent_detail
