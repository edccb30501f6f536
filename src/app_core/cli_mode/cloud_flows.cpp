/*
 * Carries a link, or an audio file it first uploads, through the service's summarise requests and
 * prints what comes back. `summarize_cloud` picks the flow: the subtitle and task flows begin with
 * `first_answer`, which has already reported any failure when it returns nothing, while the
 * chapter and plain flows hand their single answer to `print_summary_response`. The task flow then
 * polls by task id until a result, a failure, a refusal, an interruption or the limit ends it. The
 * audio road must finish its PUT before it joins `summarize_cloud` with the address the file is
 * read from. Results go to `console.out`, progress and errors to `console.err`.
 */
#include "app_core/cli_mode/cloud_flows.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "app_core/cli_mode/answers.h"
#include "app_core/cli_mode/printers.h"
#include "app_core/cli_mode/private_folders.h"
#include "app_core/cli_mode/upload_target.h"
#include "app_core/cli_sign_in/sign_in.h"
#include "text/http_status.h"
#include "app_core/net/charset.h"
#include "app_core/net/upload.h"
#include "text/utf8.h"

namespace app_core::cli_mode {
namespace {

using Json = nlohmann::ordered_json;


// The pointer refers into `value` and lives only as long as that answer does. Null covers a
// non-object, a missing member and a member of another type alike, so callers need one test.
const std::string* text_member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// `strtoull` stops at the first character that is no digit, so "12s" is refused by the `*end` test
// and "abc" leaves `end` at the start and fails the same way. A number too large for the type
// comes back as the largest value, which the upper bounds in `TaskPolling::from_env` then turn
// away.
std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || v[0] == '-') return std::nullopt;
  return n;
}

// Used for the text of error answers, converted by the charset their Content-Type names; the JSON
// of 2xx answers is parsed from the raw body instead.
std::string body_text(const net::Response& response) {
  return net::decode_body_text(response.body, response.header("Content-Type"));
}

// Only the value is encoded, so `path` and `key` must be plain literals. A value of "a&b=c"
// travels as "a%26b%3Dc" and cannot open a second query parameter.
net::Request flow_request(const CliConfig& config, const char* path, const char* key, std::string_view value) {
  return service_request(config, net::Method::Get, std::string(path) + "?" + key + "=" + encode_query_value(value));
}

// A non-2xx answer of the subtitle or creation request: the payment notice,
// or the message and the status's tip.
int report_error_status(const net::Response& response, Console& console) {
  // The payment notice is built from the response headers, so this case returns before the body is
  // decoded.
  if (response.status == 402) {
    handle_payment_needed(response.headers, console.err);
    return 1;
  }
  const std::string body = body_text(response);
  // A body in which no message is found is quoted itself, as an excerpt, so the user still sees
  // what the service said.
  console.err << "\nError: " << error_excerpt(error_message_from_body(body).value_or(body)) << "\n";
  return exit_code_for_status(response.status, console.err);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The subtitle or creation request: the JSON of its 2xx answer; otherwise
// the failure is reported ("\n<send_error>: ..." when nothing came back) and
// `code` set.
std::optional<Json> first_answer(const CliConfig& config, const char* progress, const char* path,
                                 std::string_view url, const char* send_error, Console& console, int& code) {
  // Set up front so that the send and parse failures below need not set it; only a bad status
  // replaces it. It has no meaning when a value is returned.
  code = 1;
  print_progress(progress, console.err);
  auto sent = cli_fetch(config, flow_request(config, path, "url", url));
  if (!sent) {
    console.err << "\n" << send_error << ": " << error_excerpt(sent.error().message) << "\n";
    return std::nullopt;
  }
  const net::Response& response = *sent;
  if (!is_success(response.status)) {
    code = report_error_status(response, console);
    return std::nullopt;
  }
  auto value = parse_answer_json(response.body);
  if (!value) {
    console.err << "\nFailed to parse response: " << value.error() << "\n";
    return std::nullopt;
  }
  return std::move(*value);
}

// No status check here, unlike `first_answer`: whatever the service answered, error statuses
// included, goes to `print_summary_response`. Only a request that got no answer is reported on the
// spot.
int one_request_flow(const CliConfig& config, const char* progress, const char* path, std::string_view url,
                     bool json, Console& console) {
  print_progress(progress, console.err);
  auto response = cli_fetch(config, flow_request(config, path, "url", url));
  if (!response) {
    console.err << "\nError: " << error_excerpt(response.error().message) << "\n";
    return 1;
  }
  return print_summary_response(*response, json, console);
}

int subtitle_flow(const CliConfig& config, std::string_view url, bool json, Console& console) {
  int code = 1;
  auto parsed = first_answer(config, "Fetching subtitles...", "/v1/getSubtitle", url, "Error", console, code);
  if (!parsed) return code;
  const Json& value = *parsed;
  console.err << "\n";
  // Goes to standard error even without `json`, so that standard output holds nothing but the
  // subtitles or the JSON.
  if (const std::string* note = text_member(value, "billingNote")) console.err << "[Billing] " << shown(*note) << "\n";
  // With `json` the whole answer is written first, refusal or not, and only the exit code tells
  // the two apart.
  if (json) {
    write_pretty_json(console.out, value);
    return refusal_exit_code(value, console.err);
  }
  // A refusal carries no subtitles, whatever its "detail" holds.
  if (refusal_message(value)) return refusal_exit_code(value, console.err);
  if (value.is_object()) {
    auto detail = value.find("detail");
    if (detail != value.end() && detail->is_object()) {
      auto lines = detail->find("subtitlesArray");
      if (lines != detail->end() && lines->is_array()) {
        // One output line per element: an element without a string "text" still gives an empty
        // line, so the line count matches the array. An empty array prints nothing and counts as
        // success.
        for (const Json& element : *lines) {
          if (const std::string* text = text_member(element, "text")) console.out << shown(*text);
          console.out << "\n";
        }
        return 0;
      }
    }
  }
  console.err << "No subtitles found in response.\n";
  return 1;
}

// The finished task's answer on standard output. A task that reports
// `"success": false` is a failure, as on the plain road.
int print_task_result(const Json& value, bool json, Console& console) {
  if (!json) return print_summary_json(value, console);
  write_pretty_json(console.out, value);
  return refusal_exit_code(value, console.err);
}

// The time the polls waited: the limit times the interval (360 at the
// defaults), with the fraction a shorter interval gives ("0.8").
std::string waited_seconds(const TaskPolling& polling) {
  // Bounds from `TaskPolling::from_env` keep the product far inside 64 bits: at most 600,000 ms
  // times 1,000,000.
  const auto ms = static_cast<std::uint64_t>(polling.interval.count()) * polling.limit;
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 50 ms becomes "1050", then "050", and
    // the loop trims it to "05", giving "0.05". The loop stops because the remainder is not zero.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// Creates the task, then asks for its status up to `polling.limit` times. A poll that fails to
// send, has a bad status or does not parse is only noted and retried, but it still uses up an
// attempt, so a service that stays unreachable cannot keep the run going for ever.
int task_flow(const CliConfig& config, std::string_view url, bool json, Console& console,
              const TaskPolling& polling) {
  int code = 1;
  auto parsed =
      first_answer(config, "Creating summary task...", "/v1/createSummaryTask", url, "Error creating task", console, code);
  if (!parsed) return code;
  const Json& creation = *parsed;
  const std::string* id = text_member(creation, "taskId");
  // A refusal ends the road, whatever else the answer names.
  if (refusal_message(creation)) {
    console.err << "\n";
    return refusal_exit_code(creation, console.err);
  }
  // Checked after the refusal, so that a refused creation is reported with its own message and not
  // as a missing id.
  if (!id) {
    console.err << "\nNo taskId in response: " << error_excerpt(compact_json(creation)) << "\n";
    return 1;
  }
  const std::string task_id = *id;
  console.err << " task created: " << shown(task_id) << "\n";

  for (std::uint32_t attempts = 0; attempts < polling.limit;) {
    // Counted before the request, so each `continue` below has already spent its attempt and the
    // status line reads from 1 up to the limit.
    const std::uint32_t n = ++attempts;
    // The wait comes before every request, the first included, and is not cut short here; the
    // interruption test after it keeps a stopped run from sending another poll.
    std::this_thread::sleep_for(polling.interval);
    if (interrupted()) return 1;
    auto response = cli_fetch(config, flow_request(config, "/v1/getSummaryTaskStatus", "taskId", task_id));
    if (!response) {
      console.err << "\rPoll error: " << error_excerpt(response.error().message) << ". Retrying...\n";
      continue;
    }
    if (!is_success(response->status)) {
      const std::string body = body_text(*response);
      console.err << "\rPoll error (HTTP " << text::status_with_reason(response->status) << "): " << shown(utf8_head(body, 100))
                  << " \u2014 retrying...\n";
      continue;
    }
    auto parsed = parse_answer_json(response->body);
    if (!parsed) {
      console.err << "\rParse error: " << error_excerpt(parsed.error()) << " \u2014 retrying...\n";
      continue;
    }
    const Json& value = *parsed;
    // A non-empty summary ends the polls whatever "status" says, even when that field is missing.
    if (const std::string* summary = text_member(value, "summary"); summary && !summary->empty()) {
      console.err << "\n(Summary already cached)\n";
      return print_task_result(value, json, console);
    }
    std::string status = "unknown";
    if (const std::string* s = text_member(value, "status")) {
      status = *s;
    } else {
      // A missing status is shown and then treated as "unknown", which matches neither end state
      // below, so the polls go on unless the answer is a refusal.
      console.err << "\rDebug - no 'status' field in response:\n" << error_excerpt(compact_json(value)) << "\n";
    }
    // The leading "\r" returns to the start of the line, so successive polls overwrite one status
    // line; the flush shows it although no newline was written.
    console.err << "\rStatus: " << shown(status) << " (" << n << "/" << polling.limit << ")";
    console.err.flush();
    // Resets the stream's error flags, since a stream left in a failed state would drop every
    // later message.
    console.err.clear();
    if (status == "failed") {
      const std::string* message = text_member(value, "message");
      console.err << "\nTask failed: " << (message ? error_excerpt(*message) : std::string("Unknown error")) << "\n";
      return 1;
    }
    if (status == "completed") {
      console.err << "\n";
      return print_task_result(value, json, console);
    }
    // A refusal ends the polls: asking again gets the same answer.
    if (refusal_message(value)) {
      console.err << "\n";
      if (json) write_pretty_json(console.out, value);
      return refusal_exit_code(value, console.err);
    }
  }
  // The time named is the sum of the waits alone; time spent in the requests themselves comes on
  // top.
  console.err << "\nTimeout: task did not complete within " << waited_seconds(polling) << " seconds\n";
  return 1;
}

}  // namespace

// A value that is unusable or out of range leaves the default in place: an interval of 600001
// keeps the 3 s. An interval of 0 is accepted and polls without waiting.
TaskPolling TaskPolling::from_env() {
  TaskPolling p;
  // At most ten minutes between two status requests.
  if (auto ms = env_number("VELMORA_CLI_POLL_INTERVAL_MS"); ms && *ms <= 600'000)
    p.interval = std::chrono::milliseconds(*ms);
  // A limit of 0 would time out without a single status request; the upper bound also makes the
  // narrowing to 32 bits lossless.
  if (auto n = env_number("VELMORA_CLI_POLL_LIMIT"); n && *n > 0 && *n <= 1'000'000)
    p.limit = static_cast<std::uint32_t>(*n);
  return p;
}

std::string encode_query_value(std::string_view text) { return cli_sign_in::percent_encode(text); }

std::string_view utf8_head(std::string_view text, std::size_t limit) {
  return text::utf8::cut_to_bytes(text, limit);
}

// The first switch that is set wins: with `chapter` and `async_mode` both set, the chapter request
// runs and `polling` goes unused.
int summarize_cloud(const CliConfig& config, std::string_view url, const SummarizeCommand& options,
                    Console& console, const TaskPolling& polling) {
  if (options.subtitle) return subtitle_flow(config, url, options.json, console);
  if (options.chapter)
    return one_request_flow(config, "Summarizing by chapter...", "/v1/summarizeByChapter", url, options.json, console);
  if (options.async_mode) return task_flow(config, url, options.json, console, polling);
  return one_request_flow(config, "Summarizing...", "/v1/summarize", url, options.json, console);
}

// Passes no polling, so the default argument reads the two environment settings on each call.
int summarize_link_in_cloud(const CliConfig& config, const std::string& url, const SummarizeCommand& options,
                            Console& console) {
  return summarize_cloud(config, url, options, console);
}

int summarize_audio_file_in_cloud(const CliConfig& config, const std::filesystem::path& audio,
                                  const SummarizeCommand& options, std::string_view upload_progress,
                                  Console& console) {
  std::string file_name = audio.filename().string();
  // A path ending in a slash has no file name, and a name on disk may be any bytes; both are
  // replaced by a fixed name.
  if (file_name.empty() || !text::utf8::is_valid(file_name)) file_name = "audio.mp3";
  // After an interruption no step begins (the watcher ends the run).
  if (interrupted()) return 1;
  print_progress("\rRequesting upload URL...", console.err);
  auto target = request_upload_url(config, file_name, "audio/mpeg");
  if (!target) {
    // Asked before the error is printed, so that a request ended by an interruption is not
    // reported as a failure of the service.
    if (interrupted()) return 1;
    console.err << "\n" << error_excerpt(target.error()) << "\n";
    return 1;
  }
  if (interrupted()) return 1;
  print_progress(upload_progress, console.err);
  // This PUT does not pass through `cli_fetch`, so it is given the interruption token directly. It
  // is not given `config` either, so the credentials are not handed on to the upload address.
  auto uploaded = net::put_file_to_url(audio.string(), target->upload_url, "audio/mpeg", interruption_token());
  if (!uploaded) {
    if (interrupted()) return 1;
    console.err << "\nOSS upload failed: " << error_excerpt(uploaded.error()) << "\n";
    return 1;
  }
  if (interrupted()) return 1;
  // Back to the line's start: the flow writes its own progress text there
  // ("Summarizing...", "Summarizing by chapter...", ...).
  print_progress("\r", console.err);
  // The flows get `file_url`, the address to read from, and not the `upload_url` the file was just
  // sent to.
  return summarize_cloud(config, target->file_url, options, console);
}

}  // namespace app_core::cli_mode
