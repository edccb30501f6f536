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
  if (too_deep) *too_deep = false;
  // The look before reading holds the nesting to the records' limit; within
  // it the library's own parser builds the value fastest (a 10 MB answer is
  // read in a fraction of the records reader's time). A text it refuses is
  // described by the records reader, which names the place.
  if (auto fault = records::nesting_fault(text)) {
    if (too_deep) *too_deep = true;
    return runtime::Err(std::move(*fault));
  }
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  auto described = records::from_json_text<Json>(text);
  return runtime::Err(described ? std::string("not a JSON text") : std::move(described.error()));
}

namespace {

// The serializer's output, handed to the stream in pieces of 64 KiB: a
// large document is never held twice (as a value and as its text).
class StreamPieces final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit StreamPieces(std::ostream& out) : out_(out) { buffer_.reserve(kPiece); }
  void write_character(char c) override {
    buffer_.push_back(c);
    if (buffer_.size() >= kPiece) flush();
  }
  void write_characters(const char* s, std::size_t length) override {
    if (buffer_.size() + length > kPiece) flush();
    if (length >= kPiece) {
      out_.write(s, static_cast<std::streamsize>(length));
    } else {
      buffer_.append(s, length);
    }
  }
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  std::ostream& out_;
  std::string buffer_;
};

}  // namespace

void write_pretty_json(std::ostream& out, const Json& value) {
  auto pieces = std::make_shared<StreamPieces>(out);
  nlohmann::detail::serializer<Json> serializer(pieces, ' ', Json::error_handler_t::replace);
  serializer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2);
  pieces->write_character('\n');
  pieces->flush();
}

std::optional<std::string> refusal_message(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto success = value.find("success");
  if (success == value.end() || !success->is_boolean() || success->get<bool>()) return std::nullopt;
  auto message = value.find("message");
  return message != value.end() && message->is_string() ? message->get<std::string>() : std::string("Unknown error");
}

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace app_core::cli_mode
