// Command invocation: one call of the interface, and its reply channel.
//
// The interface calls a command by name with a JSON object of arguments. The
// shell hands the call (`InvokeMessage`) and a `Resolver` to the application's
// invoke handler, or, for "plugin:<name>|<command>", to that plug-in after the
// permission check. The resolver replies exactly once: with a JSON value or an
// error text. Later replies are ignored; a resolver whose last copy is dropped
// without a reply rejects the call, so the interface's promise never hangs.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct InvokeMessage {
  std::string command;   // bare command name ("stt_transcribe", "llm_status")
  std::string plugin;    // plug-in name for "plugin:<name>|<command>" calls, else empty
  nlohmann::ordered_json args = nlohmann::ordered_json::object();  // named arguments
  std::string raw_body;  // raw-bytes payload, when the call sends bytes instead of JSON
  bool has_raw_body = false;
  Headers headers;
  std::string window = "main";  // label of the calling window
  std::string origin;           // URL of the calling page; empty: the application's own pages

  // Splits a wire name: "plugin:llm|llm_status" fills `plugin` and `command`;
  // any other name becomes `command` as it is.
  static InvokeMessage from_wire(std::string wire_name, nlohmann::ordered_json args = nlohmann::ordered_json::object());
  // "plugin:<plugin>|<command>" or the bare command.
  std::string wire_name() const;
};

// Parses the JSON text of a call (its arguments, or a whole request line).
// A key given twice in one object is kept twice, in arrival order, so that
// reading the arguments refuses it ("duplicate field") as reading text
// would; parsing alone would keep only one of the values. Nothing for text
// that is not one JSON value.
std::optional<nlohmann::ordered_json> parse_call_json(std::string_view text);

// A reply value as compact JSON text. Commands write their results with the
// record layer; that text goes to the page as it is, never parsed back and
// written again.
class JsonText {
 public:
  JsonText() = default;  // null
  // `text` must be one well-formed JSON value (the record writer's output).
  static JsonText verbatim(std::string text) {
    JsonText j;
    j.text_ = std::move(text);
    return j;
  }
  // Bytes that are not UTF-8 become U+FFFD.
  static JsonText of(const nlohmann::ordered_json& value);

  const std::string& text() const { return text_; }
  // The value, parsed (for tests and the few callers that look inside).
  nlohmann::ordered_json value() const;

  friend bool operator==(const JsonText&, const JsonText&) = default;

 private:
  std::string text_ = "null";
};

using InvokeReply = runtime::Result<JsonText>;

class Resolver {
 public:
  // `sink` receives the one reply, on the thread that replies.
  explicit Resolver(std::function<void(InvokeReply)> sink, std::string command = {});

  bool resolve(const nlohmann::ordered_json& value);
  bool resolve(JsonText text);
  bool reject(std::string error);
  bool reply(InvokeReply reply);
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace shell
