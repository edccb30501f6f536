/*
 * Gets an upload address with a single GET and digs it out of nested JSON. The tRPC base is
 * derived from the configured address, the input travels as one query value, and the reply passes
 * a fixed order of checks: transport, HTTP status, JSON syntax, refusal, tRPC error, payload
 * shape. The first check that fails decides the error text, and no state is kept between calls.
 */
#include "app_core/cli_mode/upload_target.h"

#include <nlohmann/json.hpp>

#include "app_core/cli_mode/answers.h"
#include "app_core/cli_mode/cloud_flows.h"
#include "text/http_status.h"
#include "app_core/net/charset.h"

namespace app_core::cli_mode {

using Json = nlohmann::ordered_json;

std::string trpc_base_url(std::string_view api_base) {
  std::string_view base = api_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // "host/trpc/" gives "host/trpc", "host/api" gives "host/api/trpc", and a bare "host" gives
  // "host/api/trpc".
  if (base.ends_with("/trpc")) return std::string(base);
  if (base.ends_with("/api")) return std::string(base) + "/trpc";
  return std::string(base) + "/api/trpc";
}

runtime::Result<UploadTarget> request_upload_url(const CliConfig& config, const std::string& file_name,
                                                 const std::string& content_type) {
  Json input = {{"json", {{"fileName", file_name}, {"contentType", content_type}}}};
  net::Request request;
  request.method = net::Method::Get;
  // A file name may hold bytes that are not UTF-8; the replace handler swaps them for U+FFFD,
  // where the default handler would throw.
  request.url = trpc_base_url(config.base_url) + "/file.getUploadUrl?input=" +
                encode_query_value(input.dump(-1, ' ', false, Json::error_handler_t::replace));
  apply_auth_headers(request.headers, config.auth);
  auto response = cli_fetch(config, std::move(request));
  if (!response) return runtime::Err("Failed to request upload URL: " + response.error().message);
  const std::string body = net::decode_body_text(response->body, response->header("Content-Type"));
  if (response->status < 200 || response->status > 299)
    return runtime::Err("Failed to request upload URL (HTTP " + text::status_with_reason(response->status) + "): " + body);
  auto parsed = parse_answer_json(body);
  if (!parsed) return runtime::Err("Failed to parse upload URL response: " + parsed.error());
  const Json& value = *parsed;
  if (auto refused = refusal_message(value)) return runtime::Err("Failed to request upload URL: " + *refused);
  if (value.is_object())
    if (auto error = value.find("error"); error != value.end())
      return runtime::Err("tRPC error: " + compact_json(*error));
  // The payload is `result.data.json` when that member exists, else `result.data` itself. The
  // pointer refers into `parsed`, so the strings are copied out before returning.
  const Json* payload = nullptr;
  if (value.is_object()) {
    auto result = value.find("result");
    if (result != value.end() && result->is_object()) {
      auto data = result->find("data");
      if (data != result->end()) {
        payload = &*data;
        if (data->is_object())
          if (auto json = data->find("json"); json != data->end()) payload = &*json;
      }
    }
  }
  if (!payload) return runtime::Err("Unexpected tRPC response: " + body);
  auto text_member = [&](const char* name) -> const std::string* {
    if (!payload->is_object()) return nullptr;
    auto it = payload->find(name);
    return it != payload->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* upload_url = text_member("uploadUrl");
  if (!upload_url) return runtime::Err("Missing uploadUrl in tRPC response");
  const std::string* file_url = text_member("fileUrl");
  if (!file_url) return runtime::Err("Missing fileUrl in tRPC response");
  // `filePath` must be present as a string, although the caller does not receive it.
  if (!text_member("filePath")) return runtime::Err("Missing filePath in tRPC response");
  return UploadTarget{*upload_url, *file_url};
}

}  // namespace app_core::cli_mode
