// The local model behind one shared handle: the chat request, its streamed
// pieces, the error kinds, the back-end interface and the choice between the
// llama-server back end and the in-process engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_core/llm/records.h"

namespace shell {
class App;
}

namespace app_core::llm {

// One chat as the commands hand it to a back end.
struct LlmChatRequest {
  std::string user;
  std::string model = std::string(kDefaultModelId);  // model spec
  std::optional<std::string> system;
  uint64_t max_tokens = kDefaultMaxTokens;
  uint64_t timeout_secs = kDefaultTimeoutSecs;
  float temperature = kDefaultTemperature;
};

// One piece of streamed output.
struct LlmChunk {
  std::string delta;
  bool done = false;
};
using OnChunk = std::function<void(LlmChunk)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The error of a chat; `text()` is what the commands reject with.
struct LlmError {
  enum class Kind { BackendNotAvailable, Dispatch, Timeout, Cancelled, Engine };
  Kind kind = Kind::Engine;
  std::string message;   // Dispatch, Engine
  uint64_t seconds = 0;  // Timeout

  static LlmError backend_not_available() { return {Kind::BackendNotAvailable, {}, 0}; }
  static LlmError dispatch(std::string m) { return {Kind::Dispatch, std::move(m), 0}; }
  static LlmError timeout(uint64_t s) { return {Kind::Timeout, {}, s}; }
  static LlmError cancelled() { return {Kind::Cancelled, {}, 0}; }
  static LlmError engine(std::string m) { return {Kind::Engine, std::move(m), 0}; }
  std::string text() const;
};

// An answer text or the chat's error.
using ChatOutcome = std::variant<std::string, LlmError>;

// Back ends are used from the blocking pool: every call may wait for a child
// process, a host or a model, and returns when the chat has ended.
class LlmBackend {
 public:
  virtual ~LlmBackend() = default;
  virtual ChatOutcome chat_text(const shell::App& app, LlmChatRequest request) = 0;
  virtual ChatOutcome chat_text_stream(const shell::App& app, LlmChatRequest request, OnChunk on_chunk,
                                       CancelFlag cancel) = 0;
  virtual std::string_view name() const = 0;
  virtual bool is_healthy() = 0;
};

// The process-wide back end, chosen at the first call: llama-server when the
// program is found, else the in-process engine. Logged once.
std::shared_ptr<LlmBackend> llm_backend();

// The answer in a model's output: the text after the last "</think>" when
// that is not blank, else the content without think tags, and the reasoning
// text when the content is blank.
std::string split_reasoning(std::string_view content, std::string_view reasoning);
// Every "<think>" removed, then every "</think>", then trimmed.
std::string strip_think_tags(std::string_view text);
// The text trimmed of Unicode white space.
std::string_view trim_text(std::string_view text);
// Unicode scalar values in a UTF-8 text (each invalid byte counts one).
std::size_t char_count(std::string_view text);

}  // namespace app_core::llm
