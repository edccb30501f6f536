// Records of the loopback bridge between the `velm` tool and a running window.
//
// cli-bridge.json holds `CliBridgeFile` (compact, no line feed). The tool sends
// one `CliJobRequest` line, the window answers with one `CliJobResult` line;
// both are compact JSON followed by "\n" on the wire. All keys are snake_case,
// also where the `cli_complete_job` arguments use camelCase (`jsonBody`).
// Every key is always written: absent optional values are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"
#include "runtime/result.h"

namespace app_core::cli_bridge {

struct CliBridgeFile {
  uint16_t port = 0;
  std::string token;
};
VELM_RECORD(CliBridgeFile, field(&CliBridgeFile::port, "port"),
            field(&CliBridgeFile::token, "token"));

struct CliJobRequest {
  std::string token;
  std::string id;
  std::string url;
  bool subtitle = false;
  bool json_output = false;
  bool chapter = false;
};
VELM_RECORD(CliJobRequest, field(&CliJobRequest::token, "token"),
            field(&CliJobRequest::id, "id"), field(&CliJobRequest::url, "url"),
            field(&CliJobRequest::subtitle, "subtitle"),
            field(&CliJobRequest::json_output, "json_output"),
            field(&CliJobRequest::chapter, "chapter"));

// One cue. The four numbers are carried as the interface gave them; none is
// derived from another. `start_time` is also read under "startTime".
struct CliJobSubtitle {
  std::string text;
  std::optional<double> start_time;
  std::optional<double> end;
  std::optional<double> start;
  std::optional<double> duration;
};
VELM_RECORD(CliJobSubtitle, field(&CliJobSubtitle::text, "text"),
            field(&CliJobSubtitle::start_time, "start_time").alias("startTime").with_default(),
            field(&CliJobSubtitle::end, "end").with_default(),
            field(&CliJobSubtitle::start, "start").with_default(),
            field(&CliJobSubtitle::duration, "duration").with_default());

// Only `id` and `ok` are required; trailing optional array elements may be
// left out. An empty `subtitles` list is present and differs from absent.
struct CliJobResult {
  std::string id;
  bool ok = false;
  std::optional<std::string> summary;
  std::optional<std::vector<CliJobSubtitle>> subtitles;
  std::optional<records::JsonValue> json_body;  // JSON null reads as absent
  std::optional<std::string> error;
  std::optional<bool> needs_auth;
};
VELM_RECORD(CliJobResult, field(&CliJobResult::id, "id"), field(&CliJobResult::ok, "ok"),
            field(&CliJobResult::summary, "summary").with_default(),
            field(&CliJobResult::subtitles, "subtitles").with_default(),
            field(&CliJobResult::json_body, "json_body").with_default(),
            field(&CliJobResult::error, "error").with_default(),
            field(&CliJobResult::needs_auth, "needs_auth").with_default());

// Payload of the event "cli-summarize-job": the request without its token.
struct CliSummarizeJobPayload {
  std::string id;
  std::string url;
  bool subtitle = false;
  bool json_output = false;
  bool chapter = false;
};
VELM_RECORD(CliSummarizeJobPayload, field(&CliSummarizeJobPayload::id, "id"),
            field(&CliSummarizeJobPayload::url, "url"),
            field(&CliSummarizeJobPayload::subtitle, "subtitle"),
            field(&CliSummarizeJobPayload::json_output, "json_output"),
            field(&CliSummarizeJobPayload::chapter, "chapter"));

inline constexpr std::string_view kSummarizeJobEvent = "cli-summarize-job";
inline constexpr std::string_view kTokenMismatch = "cli-bridge token mismatch";
inline constexpr std::string_view kTimeoutError = "timeout waiting for GUI task queue";
inline constexpr std::string_view kDroppedError = "GUI dropped the job channel";
// The tool falls back to its own download when a result's error holds this.
inline constexpr std::string_view kTimeoutMarker = "timeout waiting for GUI";
// Sent in place of an answer that could not be written.
inline constexpr std::string_view kUnwritableAnswer = "{}";

// Compact JSON text, without framing (callers add the line feed). Our writer
// cannot fail on these records, so there is no error side; `kUnwritableAnswer`
// stays for answers built from outside values.
std::string serialize_cli_bridge_file(const CliBridgeFile& file);
std::string serialize_cli_job_request(const CliJobRequest& request);
std::string serialize_cli_job_result(const CliJobResult& result);
std::string serialize_cli_job_subtitle(const CliJobSubtitle& cue);

// One whole JSON text each (white space around it allowed); errors end with
// " at line L column C".
runtime::Result<CliBridgeFile> parse_cli_bridge_file(std::string_view text);
runtime::Result<CliJobRequest> parse_cli_job_request(std::string_view text);
runtime::Result<CliJobResult> parse_cli_job_result(std::string_view text);
runtime::Result<CliJobSubtitle> parse_cli_job_subtitle(std::string_view text);

// The arguments of `cli_complete_job` (`id`, `ok`, `summary`, `subtitles`,
// `json_body`, `error`, `needs_auth`, read in this order, stopping at the
// first failure) as the result the pending job receives. The two-word keys
// are also read in camelCase (`jsonBody`, `needsAuth`); both spellings with
// different values fail. `subtitles` must be a list; an element that is not a
// cue (object or array form) is skipped and logged. Missing or null optional
// arguments are absent. Errors are the command's argument errors.
runtime::Result<CliJobResult> complete_job_result_from_args(const records::Args& args);

// The window's answer to a request it refuses: exactly `id`, `ok` false and
// `error`, written as a plain object (no other result keys).
std::string bridge_refusal_answer(std::string_view id, std::string_view error);
// The answer to a line that does not read as `CliJobRequest`.
std::string invalid_request_answer(std::string_view reader_error);

// The window's own failure result for a job whose outcome never came
// (`kTimeoutError`, `kDroppedError`); the other optional keys are null.
CliJobResult failed_job_result(std::string_view id, std::string_view error);

// The event payload for an accepted request.
CliSummarizeJobPayload summarize_job_payload(const CliJobRequest& request);

}  // namespace app_core::cli_bridge
