#include "app_core/cli_mode/answers.h"

#include <nlohmann/json.hpp>

#include "app_core/cli_mode/cli_config.h"
#include "records/record.h"
#include "records/nesting.h"

namespace app_core::cli_mode {

using Json = nlohmann::ordered_json;

std::uint64_t max_answer_bytes() { return count_from_env("VELMORA_CLI_MAX_ANSWER_BYTES", kDefaultMaxAnswerBytes); }

std::string answer_too_large_text(std::uint64_t limit, std::string_view setting) {
  std::string text = "the answer is larger than the limit of " + std::to_string(limit) + " bytes";
  if (!setting.empty()) text += " (" + std::string(setting) + ")";
  return text;
}

runtime::Result<Json> parse_answer_json(std::string_view text, bool* too_deep) {
  auto value = records::from_json_text<Json>(text);
  if (too_deep) *too_deep = false;
  if (value) return std::move(*value);
  if (too_deep) *too_deep = records::is_nesting_error(value.error());
  return runtime::Err(records::name_nesting_limit(std::move(value.error())));
}

void write_pretty_json(std::ostream& out, const Json& value) {
  out << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace app_core::cli_mode
