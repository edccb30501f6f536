// Result records of the local-file commands (video listings, screenshots,
// working folders, cache migration, directory listings) and of the import
// of other coding-agent tools' sessions, with the small rules that fill
// them: the agent-tool table, session-title truncation, screenshot file
// names and the RFC 3339 time text.
//
// All are written only. Keys marked skip_if_none() are left out when absent;
// every other optional key is written as null.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace app_core::file_ops {

// One element of get_video_files.
struct VideoFileInfo {
  std::string path;
  std::string name;
  std::string thumbnail;  // "data:image/jpeg;base64,..."
};
VELM_RECORD(VideoFileInfo,
            field(&VideoFileInfo::path, "path"),
            field(&VideoFileInfo::name, "name"),
            field(&VideoFileInfo::thumbnail, "thumbnail"));

// One element of generate_batch_screenshots.
struct ScreenshotResult {
  double timestamp = 0;  // exactly as requested
  std::string file_path;
  std::string filename;  // screenshot_file_name(timestamp)
  bool success = false;
  std::optional<std::string> error;  // null on success
};
VELM_RECORD(ScreenshotResult,
            field(&ScreenshotResult::timestamp, "timestamp"),
            field(&ScreenshotResult::file_path, "file_path"),
            field(&ScreenshotResult::filename, "filename"),
            field(&ScreenshotResult::success, "success"),
            field(&ScreenshotResult::error, "error"));

// Result of the twelve get_/select_custom_/reset_..._folder commands.
struct FolderInfo {
  std::string path;
  bool is_custom = false;
  std::string default_path;
};
VELM_RECORD(FolderInfo,
            field(&FolderInfo::path, "path"),
            field(&FolderInfo::is_custom, "is_custom"),
            field(&FolderInfo::default_path, "default_path"));

// Result of migrate_cache_to_new_folder (a failed migration rejects the
// command instead).
struct CacheMigrationResult {
  bool success = true;
  std::uint64_t migrated_size = 0;
  std::vector<std::string> migrated_folders;
  std::optional<std::string> error;
};
VELM_RECORD(CacheMigrationResult,
            field(&CacheMigrationResult::success, "success"),
            field(&CacheMigrationResult::migrated_size, "migrated_size"),
            field(&CacheMigrationResult::migrated_folders, "migrated_folders"),
            field(&CacheMigrationResult::error, "error"));

// One element of list_directory.
struct DirectoryEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;                  // 0 for a folder
  std::optional<std::string> extension;    // lower case, no dot; null for folders
  std::optional<std::string> modified_at;  // format_rfc3339_utc
};
VELM_RECORD(DirectoryEntry,
            field(&DirectoryEntry::name, "name"),
            field(&DirectoryEntry::path, "path"),
            field(&DirectoryEntry::is_dir, "isDir"),
            field(&DirectoryEntry::size, "size"),
            field(&DirectoryEntry::extension, "extension"),
            field(&DirectoryEntry::modified_at, "modifiedAt"));

// ---------------------------------------------------------------------------
// Agent-session import
// ---------------------------------------------------------------------------

// One row of AGENT_TYPES (see agent_types()).
struct AgentTypeInfo {
  std::string type;
  std::string display_name;
  std::string icon;
  std::string config_dir;    // in the home folder, "/"-separated
  std::string sessions_dir;  // inside config_dir
  std::string area_name;
  std::string agent_id;  // "__local_<type>__"
};
VELM_RECORD(AgentTypeInfo,
            field(&AgentTypeInfo::type, "type"),
            field(&AgentTypeInfo::display_name, "displayName"),
            field(&AgentTypeInfo::icon, "icon"),
            field(&AgentTypeInfo::config_dir, "configDir"),
            field(&AgentTypeInfo::sessions_dir, "sessionsDir"),
            field(&AgentTypeInfo::area_name, "areaName"),
            field(&AgentTypeInfo::agent_id, "agentId"));

struct AgentSessionInfo {
  std::string id;
  std::string title;  // truncate_title; "Untitled Session" when none
  std::string path;
  std::string project_path;
  std::string project_name;
  std::uint64_t message_count = 0;
  std::string created_at;
  std::string modified_at;
  std::string agent_type;
  std::optional<records::JsonValue> metadata;  // opencode-cli only
};
VELM_RECORD(AgentSessionInfo,
            field(&AgentSessionInfo::id, "id"),
            field(&AgentSessionInfo::title, "title"),
            field(&AgentSessionInfo::path, "path"),
            field(&AgentSessionInfo::project_path, "projectPath"),
            field(&AgentSessionInfo::project_name, "projectName"),
            field(&AgentSessionInfo::message_count, "messageCount"),
            field(&AgentSessionInfo::created_at, "createdAt"),
            field(&AgentSessionInfo::modified_at, "modifiedAt"),
            field(&AgentSessionInfo::agent_type, "agentType"),
            field(&AgentSessionInfo::metadata, "metadata").skip_if_none());

struct AgentProjectSessions {
  std::string dir_name;
  std::string project_path;
  std::string display_name;
  std::vector<AgentSessionInfo> sessions;
  std::string agent_type;
};
VELM_RECORD(AgentProjectSessions,
            field(&AgentProjectSessions::dir_name, "dirName"),
            field(&AgentProjectSessions::project_path, "projectPath"),
            field(&AgentProjectSessions::display_name, "displayName"),
            field(&AgentProjectSessions::sessions, "sessions"),
            field(&AgentProjectSessions::agent_type, "agentType"));

// One element of scan_agent_sessions_for_import, one per AGENT_TYPES row.
struct AgentScanResult {
  std::string agent_type;
  AgentTypeInfo meta;
  bool installed = false;
  std::vector<AgentProjectSessions> projects;
  std::optional<std::string> error;  // never set by the scan: key left out
};
VELM_RECORD(AgentScanResult,
            field(&AgentScanResult::agent_type, "agentType"),
            field(&AgentScanResult::meta, "meta"),
            field(&AgentScanResult::installed, "installed"),
            field(&AgentScanResult::projects, "projects"),
            field(&AgentScanResult::error, "error").skip_if_none());

struct AgentTokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
VELM_RECORD(AgentTokenUsage,
            field(&AgentTokenUsage::input_tokens, "inputTokens"),
            field(&AgentTokenUsage::output_tokens, "outputTokens"));

// `input` absent leaves the key out; present and JSON null writes null.
struct AgentToolCall {
  std::string id;  // "tool-<n>" when the file gives none
  std::string name;
  std::optional<records::JsonValue> input;
  std::optional<std::string> result;
  std::optional<bool> is_error;
};
VELM_RECORD(AgentToolCall,
            field(&AgentToolCall::id, "id"),
            field(&AgentToolCall::name, "name"),
            field(&AgentToolCall::input, "input").skip_if_none(),
            field(&AgentToolCall::result, "result").skip_if_none(),
            field(&AgentToolCall::is_error, "isError").skip_if_none());

struct AgentImage {
  std::string media_type;
  std::string data;  // Base64 as recorded
};
VELM_RECORD(AgentImage,
            field(&AgentImage::media_type, "mediaType"),
            field(&AgentImage::data, "data"));

// One message of a parsed session. Without optional values it has exactly
// the keys id, role, content, type and timestamp.
struct AgentMessage {
  std::string id;    // agent_message_id(role, position)
  std::string role;  // "user" or "model"
  std::string content;
  std::string type = "text";
  std::string timestamp;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  std::optional<AgentTokenUsage> usage;
  std::optional<std::vector<AgentToolCall>> tool_calls;
  std::optional<std::vector<AgentImage>> images;
};
VELM_RECORD(AgentMessage,
            field(&AgentMessage::id, "id"),
            field(&AgentMessage::role, "role"),
            field(&AgentMessage::content, "content"),
            field(&AgentMessage::type, "type"),
            field(&AgentMessage::timestamp, "timestamp"),
            field(&AgentMessage::model, "model").skip_if_none(),
            field(&AgentMessage::stop_reason, "stopReason").skip_if_none(),
            field(&AgentMessage::usage, "usage").skip_if_none(),
            field(&AgentMessage::tool_calls, "toolCalls").skip_if_none(),
            field(&AgentMessage::images, "images").skip_if_none());

// ---------------------------------------------------------------------------
// Rules beside the records
// ---------------------------------------------------------------------------

// AGENT_TYPES: the seven supported tools, in their fixed order (built afresh
// on every call).
std::vector<AgentTypeInfo> agent_types();

// A title of more than 100 Unicode characters becomes its first 100
// characters followed by "..."; shorter titles are returned unchanged.
std::string truncate_title(std::string_view title);

// "<role>-<position>", the position counted over all messages of the session.
std::string agent_message_id(std::string_view role, std::size_t position);

// "screenshot_<seconds with one decimal>s.jpg", e.g. screenshot_12.5s.jpg.
std::string screenshot_file_name(double timestamp);

// An instant in UTC as RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", then a fraction
// only when it is not zero (3, 6 or 9 digits, the fewest that hold it
// exactly), then "+00:00" (never "Z").
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);
// Milliseconds since 1970 (negative before), as some tools record times;
// nothing when the instant lies outside the years -262144..262143.
std::optional<std::string> format_rfc3339_utc_ms(std::int64_t millis);

}  // namespace app_core::file_ops
