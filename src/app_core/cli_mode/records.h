// Records the `velm` tool reads from the cloud service and never writes: the
// command manifest (`CliManifestPayload`, camelCase) and the payment notice of
// an HTTP 402 answer (`PaymentNeededPayload`, snake_case, base64 JSON in the
// `Payment-Needed` header), with the small pure helpers that read them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"
#include "runtime/result.h"

namespace app_core::cli_mode {

// One service procedure and the command-line words that invoke it.
struct ManifestCommand {
  std::vector<std::string> command;
  std::string procedure;  // dotted name, e.g. "library.list"
  std::string method;
  std::string path;       // below "/api" of the service
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> mcp_name;
  std::optional<bool> hidden;  // true keeps it out of listings and matching
};
VELM_RECORD(ManifestCommand, field(&ManifestCommand::command, "command"),
            field(&ManifestCommand::procedure, "procedure"),
            field(&ManifestCommand::method, "method"), field(&ManifestCommand::path, "path"),
            field(&ManifestCommand::summary, "summary").with_default(),
            field(&ManifestCommand::description, "description").with_default(),
            field(&ManifestCommand::mcp_name, "mcpName").with_default(),
            field(&ManifestCommand::hidden, "hidden").with_default());

struct CliManifestPayload {
  std::string base_url;
  std::vector<ManifestCommand> commands;
};
VELM_RECORD(CliManifestPayload, field(&CliManifestPayload::base_url, "baseUrl"),
            field(&CliManifestPayload::commands, "commands"));

// Seven required strings; `amount` is text even for money.
struct PaymentNeededPayload {
  std::string out_trade_no;
  std::string amount;
  std::string currency;
  std::string resource_id;
  std::string pay_before;
  std::string seller_name;
  std::string goods_name;
};
VELM_RECORD(PaymentNeededPayload, field(&PaymentNeededPayload::out_trade_no, "out_trade_no"),
            field(&PaymentNeededPayload::amount, "amount"),
            field(&PaymentNeededPayload::currency, "currency"),
            field(&PaymentNeededPayload::resource_id, "resource_id"),
            field(&PaymentNeededPayload::pay_before, "pay_before"),
            field(&PaymentNeededPayload::seller_name, "seller_name"),
            field(&PaymentNeededPayload::goods_name, "goods_name"));

// Whole JSON texts (the service's body, the cache file, the decoded header).
runtime::Result<CliManifestPayload> parse_cli_manifest_payload(std::string_view text);
runtime::Result<PaymentNeededPayload> parse_payment_needed_payload(std::string_view text);

// The `Payment-Needed` header value: base64 in three tries (URL-safe without
// padding after dropping trailing "=", URL-safe padded, standard padded), then
// UTF-8, then the record. Errors: "base64 decode failed: ", "utf8 decode
// failed: ", "json parse failed: " each followed by the cause.
runtime::Result<PaymentNeededPayload> decode_payment_needed_header(std::string_view value);

// "¥9.90" for currency "CNY" with an amount of whole fen ("990", "+990"),
// else the amount, a blank and the currency ("9.90 CNY", "5 usd").
std::string payment_amount_text(const PaymentNeededPayload& payload);

// The service base without trailing "/" and then trailing "/api" runs, plus
// "/api". `cli_manifest_url` appends "/cli-manifest.json".
std::string service_api_base(std::string_view base_url);
std::string cli_manifest_url(std::string_view base_url);

struct ManifestMatch {
  const ManifestCommand* command = nullptr;
  std::size_t words_matched = 0;
};
// The visible entry whose non-empty `command` list equals the leading words
// and is the longest (the earlier one on a tie).
std::optional<ManifestMatch> match_manifest_command(const std::vector<ManifestCommand>& entries,
                                                    const std::vector<std::string>& words);
// The first entry with exactly this `procedure`, hidden or not.
const ManifestCommand* find_manifest_procedure(const CliManifestPayload& manifest,
                                               std::string_view procedure);
// Listing text: the first line of `summary`, else of `description`, trimmed.
std::string manifest_command_blurb(const ManifestCommand& entry);

}  // namespace app_core::cli_mode
