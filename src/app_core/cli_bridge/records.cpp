/*
 * Turns the bridge's records into JSON text and back, and builds the answers the window sends.
 * Writing goes through one guard that swaps an exception for a fixed placeholder, while reading
 * hands errors back as results. The arguments of a completion call are read one by one into a job
 * result, and the first bad one ends the reading.
 */
#include "app_core/cli_bridge/records.h"

#include <exception>
#include <utility>
#include <nlohmann/json.hpp>

namespace app_core::cli_bridge {

namespace {

// The writer escapes what it is given; a text that is not UTF-8 (a reader
// error quoting raw input, say) must still not take the connection down.
template <class F>
std::string write_or_placeholder(F&& write) {
  // The text is built inside the guarded call, so an exception from filling the JSON object is
  // caught as well as one from writing it out.
  try {
    return write();
  } catch (const std::exception&) {
    return std::string(kUnwritableAnswer);
  }
}

}  // namespace

std::string serialize_cli_bridge_file(const CliBridgeFile& file) {
  return write_or_placeholder([&] { return records::to_json(file); });
}

std::string serialize_cli_job_request(const CliJobRequest& request) {
  return write_or_placeholder([&] { return records::to_json(request); });
}

std::string serialize_cli_job_result(const CliJobResult& result) {
  return write_or_placeholder([&] { return records::to_json(result); });
}

std::string serialize_cli_job_subtitle(const CliJobSubtitle& cue) {
  return write_or_placeholder([&] { return records::to_json(cue); });
}

runtime::Result<CliBridgeFile> parse_cli_bridge_file(std::string_view text) {
  return records::from_json_text<CliBridgeFile>(text);
}

runtime::Result<CliJobRequest> parse_cli_job_request(std::string_view text) {
  return records::from_json_text<CliJobRequest>(text);
}

runtime::Result<CliJobResult> parse_cli_job_result(std::string_view text) {
  return records::from_json_text<CliJobResult>(text);
}

runtime::Result<CliJobSubtitle> parse_cli_job_subtitle(std::string_view text) {
  return records::from_json_text<CliJobSubtitle>(text);
}

namespace {

// One optional argument that the interface may spell two ways. Both present
// with different values is refused: there is no telling which one was meant.
template <class T>
runtime::Result<std::optional<T>> either_spelling(const records::Args& args, std::string_view snake,
                                                  std::string_view camel) {
  // Both spellings are read before they are compared, so a value of the wrong type under either
  // key fails the call even when the other one is good. For example, `needs_auth` true with
  // `needsAuth` false is refused, both true gives true, and `needsAuth` alone is taken as it is.
  auto a = args.get_optional<T>(snake);
  if (!a) return runtime::Err(a.error());
  auto b = args.get_optional<T>(camel);
  if (!b) return runtime::Err(b.error());
  if (*a && *b && !(**a == **b))
    return runtime::Err("invalid args `" + std::string(snake) + "` for command `" + args.command() +
                        "`: `" + std::string(snake) + "` and `" + std::string(camel) +
                        "` are both given, with different values");
  return *a ? std::move(*a) : std::move(*b);
}

}  // namespace

runtime::Result<CliJobResult> complete_job_result_from_args(const records::Args& args) {
  CliJobResult result;
  // An early return drops the partly filled `result`, so a caller gets either a complete record or
  // an error.
  auto id = args.get<std::string>("id");
  if (!id) return runtime::Err(id.error());
  result.id = std::move(*id);
  auto ok = args.get<bool>("ok");
  if (!ok) return runtime::Err(ok.error());
  result.ok = *ok;
  auto summary = args.get_optional<std::string>("summary");
  if (!summary) return runtime::Err(summary.error());
  result.summary = std::move(*summary);
  // Every item must read as a cue: one that does not rejects the call.
  auto subtitles = args.get_optional<std::vector<CliJobSubtitle>>("subtitles");
  if (!subtitles) return runtime::Err(subtitles.error());
  result.subtitles = std::move(*subtitles);
  auto json_body = either_spelling<records::JsonValue>(args, "json_body", "jsonBody");
  if (!json_body) return runtime::Err(json_body.error());
  result.json_body = std::move(*json_body);
  auto error = args.get_optional<std::string>("error");
  if (!error) return runtime::Err(error.error());
  result.error = std::move(*error);
  auto needs_auth = either_spelling<bool>(args, "needs_auth", "needsAuth");
  if (!needs_auth) return runtime::Err(needs_auth.error());
  result.needs_auth = *needs_auth;
  return result;
}

std::string bridge_refusal_answer(std::string_view id, std::string_view error) {
  return write_or_placeholder([&] {
    // Built by hand rather than from CliJobResult, whose record would also write the unused
    // optional keys as null.
    records::Json answer = records::Json::object();
    answer["id"] = std::string(id);
    answer["ok"] = false;
    answer["error"] = std::string(error);
    return records::dump(answer);
  });
}

std::string invalid_request_answer(std::string_view reader_error) {
  // The id is empty because the line did not parse, so none is known. A reader error `bad value`
  // becomes the error text `invalid job request: bad value`.
  return bridge_refusal_answer("", std::string("invalid job request: ") + std::string(reader_error));
}

CliJobResult failed_job_result(std::string_view id, std::string_view error) {
  CliJobResult result;
  result.id = std::string(id);
  result.ok = false;
  result.error = std::string(error);
  return result;
}

CliSummarizeJobPayload summarize_job_payload(const CliJobRequest& request) {
  // Filled by position: the three flags are all bool, so a changed member order in either struct
  // would still compile and swap them silently. The token is left out, which keeps it from the
  // pages that receive the event.
  return CliSummarizeJobPayload{request.id, request.url, request.subtitle, request.json_output,
                                request.chapter};
}

}  // namespace app_core::cli_bridge
