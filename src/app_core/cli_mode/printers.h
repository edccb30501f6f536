// How the service's answers reach the user: results on standard output,
// progress, errors, tips, billing notes and the payment notice on standard
// error; the exit code 0 or 1.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/records.h"
#include "app_core/net/client.h"

namespace app_core::cli_mode {

// Text from a service, a site or the window on its way to the terminal:
// control characters made visible (text::inert). Every printer of such text
// uses it; the run's output watch (output_watch.h) catches the rest.
std::string shown(std::string_view text);
// An error text or body from outside: `shown`, cut to `kShownErrorBytes`
// with a note of its whole size.
inline constexpr std::size_t kShownErrorBytes = 4096;
std::string error_excerpt(std::string_view text);

// Progress: no line end, flushed at once; "\r" first replaces the last one.
void print_progress(std::string_view text, std::ostream& err);

// Writes the tip for 401, 402, 403 and 429 (nothing for other statuses) and
// returns 1.
int exit_code_for_status(int status, std::ostream& err);

// The string member "message" of a JSON object body; nothing otherwise.
std::optional<std::string> error_message_from_body(std::string_view body);

// The exit code of an answer that arrived whole: for a refusal
// (`refusal_message`) "Error: " and the service's message on standard error
// and 1, else 0. Every road that prints a service's or a window's JSON
// answer ends through it, in every mode, so a refusal is never exit 0 and
// never silent.
int refusal_exit_code(const nlohmann::ordered_json& value, std::ostream& err);

// Text-mode printing of a successful answer's JSON: its string "summary",
// else (for anything but a refusal) the whole value pretty-printed; then
// `refusal_exit_code`.
int print_summary_json(const nlohmann::ordered_json& value, Console& console);

// The payment notice of a decoded `Payment-Needed` header.
void print_payment_needed(const PaymentNeededPayload& payload, std::ostream& err);
// A 402 answer: reads only its `Payment-Needed` header and prints the notice
// or why there is none. The caller exits with 1.
void handle_payment_needed(const net::Headers& headers, std::ostream& err);

// The answer of a summarise request: 402 -> the payment notice; other
// failures -> "Error: " and the message, with the status's tip; 2xx -> the
// billing note, then the summary (or with `json` the whole document).
// Returns the exit code: 0 only for a 2xx JSON answer that is no failure.
int print_summary_response(const net::Response& response, bool json, Console& console);

}  // namespace app_core::cli_mode
